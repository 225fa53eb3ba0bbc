// velqlog_stress: many processes and threads write through the library, some lock holders are
// killed or stall, some writers are killed mid-run, and then every file is checked: each record
// exactly once across a log and its archives, every line a whole line (but for the one record a
// killed writer may leave unfinished), archive numbers without a gap.
//
//   velqlog_stress [--processes P] [--threads T] [--records K] [--kills N] [--writer-kills W]
//                  [--hold-ms MS] [--runs R]
#include <velqlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

#include "machine_config.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The same name goes into the section that run() writes, into logInit and into kLockName, so
// changing it moves the configuration, the writers and the lock together.
constexpr const char* kApp = "StressApp";
constexpr const char* kExApp = "StressEx";
const std::string kLockName = std::string("Global\\") + kApp + "ProcLocker";

// ---- processes ---------------------------------------------------------------------------------

std::string selfPath() { return velq::platform::executablePath(); }

// Holds a process HANDLE on Windows and a process id elsewhere. It stays 0 when CreateProcessA
// fails. Because waitFor() closes the handle on Windows, killHard() and processIdOf() must come
// before it, and a Process is waited for once.
struct Process {
    intptr_t handle = 0;
};

// Starts this same executable again. The first argument picks the role in main(), so the argument
// order here has to match what main() reads. On Windows each argument is only wrapped in quotes,
// so it must not contain a quote itself.
Process spawn(const std::vector<std::string>& args) {
    Process p;
#ifdef _WIN32
    std::string command = "\"" + selfPath() + "\"";
    for (const auto& a : args) command += " \"" + a + "\"";
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (CreateProcessA(selfPath().c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        CloseHandle(pi.hThread);
        p.handle = reinterpret_cast<intptr_t>(pi.hProcess);
    }
#else
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<std::string> argv{selfPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        // execv wants a null-terminated array of mutable pointers. These point into the strings of
        // argv, which must therefore stay unchanged until the call.
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        execv(raw[0], raw.data());
        // Reached only if execv failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent, and the non-zero code makes run() count a writer as failed.
        _exit(127);
    }
    p.handle = pid;
#endif
    return p;
}

// Blocks until the process ends and frees what the system keeps for it. A process ended by a
// signal gives 128 plus the signal number: SIGKILL is 9, so 137, the code killHard() sets on
// Windows.
int waitFor(Process& p) {
#ifdef _WIN32
    HANDLE h = reinterpret_cast<HANDLE>(p.handle);
    WaitForSingleObject(h, INFINITE);
    // Preset to failure, so that an exit code that cannot be read does not pass for success.
    DWORD code = 1;
    GetExitCodeProcess(h, &code);
    CloseHandle(h);
    return static_cast<int>(code);
#else
    int status = 0;
    waitpid(static_cast<pid_t>(p.handle), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
}

// Ends the process with no chance to release a lock or finish a write, which is the point of the
// test. The caller still has to call waitFor() afterwards.
void killHard(Process& p) {
#ifdef _WIN32
    TerminateProcess(reinterpret_cast<HANDLE>(p.handle), 137);
#else
    ::kill(static_cast<pid_t>(p.handle), SIGKILL);
#endif
}

// Polls for existence only. The file may appear before its text is written, so callers must not
// rely on its content.
bool waitForFile(const fs::path& file, int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (fs::exists(file)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// ---- child roles -------------------------------------------------------------------------------

// Writes K records per thread through logFmt, then logFmtEx, then logOneItem, while a probe thread
// uses the lock as a writer does and counts what its waits return.
int writer(int id, int threads, int records, const fs::path& summary) {
    logInit(nullptr, kApp);
    std::atomic<bool> done{false};
    std::atomic<long> timeouts{0}, takeovers{0};
    std::thread probe([&] {
        auto lock = velq::platform::openNamedLock(kLockName);
        // If the lock cannot be opened the loop never starts and both counts stay 0. Otherwise
        // each wait lasts at most 20 ms, so a timeout means that others kept the lock that long.
        while (lock && !done) {
            auto r = velq::platform::waitFor(*lock, 20);
            if (r == velq::platform::WaitResult::TimedOut) ++timeouts;
            if (r == velq::platform::WaitResult::Abandoned) ++takeovers;
            velq::platform::release(*lock);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    // One slot per thread, written by that thread alone and read after the joins, so it needs no
    // lock.
    std::vector<double> slowest(threads, 0.0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            char text[64];
            // The three passes reuse the same ids. They stay apart because run() checks each entry
            // point in its own folder or log name: "stress" in fmt, "stress" in ex, "oneitem" in
            // fmt.
            for (int pass = 0; pass < 3; ++pass)
                for (int k = 0; k < records; ++k) {
                    auto start = Clock::now();
                    if (pass == 0) {
                        logFmt("stress", __FILE__, __LINE__, "w", VELQLOG_ERROR, 0, "id p%dt%dr%d", id, t, k);
                    } else if (pass == 1) {
                        logFmtEx(kExApp, "stress", __FILE__, __LINE__, "w", VELQLOG_ERROR, 0, "id p%dt%dr%d", id, t, k);
                    } else {
                        std::snprintf(text, sizeof text, "id p%dt%dr%d", id, t, k);
                        logOneItem(kApp, "oneitem", text);
                    }
                    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                    slowest[t] = std::max(slowest[t], ms);
                }
        });
    for (auto& th : pool) th.join();
    // Set only after the writers have joined, so the probe competes for the lock during the whole
    // of their work.
    done = true;
    probe.join();
    // run() reads these three numbers back in this order and counts a writer without them as
    // failed. The maximum is dereferenced, so threads must be at least 1.
    std::ofstream(summary) << *std::max_element(slowest.begin(), slowest.end()) << " " << timeouts << " " << takeovers
                           << "\n";
    return 0;
}

// Writes numbered records through logFmt, one after the other, until it is killed.
int victim(int id, const fs::path& ready) {
    logInit(nullptr, kApp);
    for (int k = 0;; ++k) {
        logFmt("stress", __FILE__, __LINE__, "w", VELQLOG_ERROR, 0, "id p%dt0r%d", id, k);
        // Created after the first call has returned, so a kill that waits for this file falls on a
        // later record or between two.
        if (k == 0) std::ofstream(ready) << "writing";
    }
}

// Takes the lock, says so, and holds it until killed or for holdMs.
int holder(const fs::path& ready, int holdMs) {
    auto lock = velq::platform::openNamedLock(kLockName);
    if (!lock) return 3;
    auto r = velq::platform::waitFor(*lock, 10000);
    // Abandoned also means that the lock is now held here: its previous owner ended without
    // releasing it, as killed holders do.
    if (r != velq::platform::WaitResult::Acquired && r != velq::platform::WaitResult::Abandoned) return 4;
    // The temporary stream closes at the end of the statement, so the file is there before the
    // long sleep starts.
    std::ofstream(ready) << "held";
    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    velq::platform::release(*lock);
    return 0;
}

// ---- checking ----------------------------------------------------------------------------------

struct Check {
    // records counts distinct ids, duplicated the copies beyond the first, and gaps the archive
    // positions whose number is off. unfinished holds pieces that killed writers may leave;
    // checkLog() adds those beyond one per victim to torn.
    long records = 0, lost = 0, duplicated = 0, torn = 0, archives = 0, gaps = 0, unfinished = 0;
};

// The writers killed mid-run: their ids in the records and their process ids in the lines.
struct Victims {
    // Victim number v writes under id firstId + v. The size of pids also sets how many unfinished
    // records are tolerated.
    int firstId = 0;
    std::vector<uint32_t> pids;
};

// A piece of a line that a killed writer left: the start of a record line of one of the victims,
// or one cut before its process id.
bool isVictimsUnfinishedRecord(const std::string& piece, const Victims& victims) {
    if (piece.rfind("[", 0) != 0) return false;
    const std::size_t at = piece.find("<<===>> [pid(");
    // The text before the process name, marker included, is 77 characters in the record format, so
    // a piece cut inside it has at most 76; 80 leaves little room beyond that.
    if (at == std::string::npos) return piece.size() < 80;
    // Searching from the marker skips the colons in the time stamp.
    const std::size_t colon = piece.find(':', at);
    if (colon == std::string::npos) return true;  // cut inside the process name
    // Cut inside the process id, the piece holds the start of a victim's; otherwise all of it.
    const std::size_t close = piece.find(')', colon);
    // With a victim of process id 4312, a piece ending in ":43" is accepted, since 4312 starts
    // with 43, but ":43)" is not, since the id is complete and differs. A piece cut right after
    // the colon has no digits and fits every victim.
    const std::string digits = piece.substr(colon + 1, close == std::string::npos ? std::string::npos : close - colon - 1);
    for (uint32_t pid : victims.pids) {
        const std::string text = std::to_string(pid);
        if (close == std::string::npos ? text.rfind(digits, 0) == 0 : text == digits) return true;
    }
    return false;
}

// Binary mode keeps the line ends as written, so on Windows a lone "\n" stays inside its line and
// makes the match fail. A tail without a line end adds one to torn and is not returned; an empty
// file gives neither.
std::vector<std::string> readLines(const fs::path& file, long& torn) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
#ifdef _WIN32
    const std::string end = "\r\n";
#else
    const std::string end = "\n";
#endif
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = text.find(end, pos);
        if (next == std::string::npos) {
            ++torn;  // a last line without its line end
            break;
        }
        lines.push_back(text.substr(pos, next - pos));
        pos = next + end.size();
    }
    return lines;
}

// With records set, a line must be a full record as logFmt and logFmtEx write it; otherwise it
// must be the bare id text given to logOneItem. Call it only when all the writers have ended,
// since it reads the files as final.
Check checkLog(const fs::path& folder, const std::string& logName, bool records, int processes, int threads,
               int count, const Victims& victims = {}) {
    Check c;
    const std::regex recordLine(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[loglevel=error!\] \[status=0x00000000\] )"
                                R"(<<===>> \[pid\([^)]*:\d+\) tid\(-?\d+\)\] \[[^\]]*\(\d+\)\] \[w\] \[id (p\d+t\d+r\d+)\])");
    const std::regex rawLine(R"(id (p\d+t\d+r\d+))");
    std::map<std::string, int> seen;
    std::vector<int> numbers;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        // The fmt folder holds two logs, so files of the other one are passed over here.
        if (name != logName + ".log" && name.rfind(logName + "_", 0) != 0) continue;
        // atoi stops at the first non-digit: a name starting with "stress_12." gives 12.
        if (name != logName + ".log") numbers.push_back(std::atoi(name.c_str() + logName.size() + 1));
        long cut = 0;
        for (const auto& line : readLines(entry.path(), cut)) {
            std::smatch m;
            if (std::regex_match(line, m, records ? recordLine : rawLine)) {
                ++seen[m[1]];
                continue;
            }
            // A killed writer's unfinished record, alone or with the next record glued to it.
            const bool glued = records && std::regex_search(line, m, recordLine) && m.suffix().length() == 0;
            // For "[2024-" followed directly by a whole record, the piece is "[2024-" and the
            // record after it still counts as seen. Without this, one killed writer would make the
            // next writer's record look lost.
            const std::string piece = glued ? line.substr(0, static_cast<std::size_t>(m.position(0))) : line;
            if (glued) ++seen[m[1]];
            if (records && isVictimsUnfinishedRecord(piece, victims)) ++c.unfinished;
            else ++c.torn;
        }
        // The last line of a file without its end: only a killed writer may leave one.
        if (cut) ++(victims.pids.empty() ? c.torn : c.unfinished);
    }
    // Directory order is unspecified, and the comparison below needs the numbers ascending.
    // Archives 1, 2, 4 give one gap, but 1, 3, 4 give two, since each position that is off counts.
    std::sort(numbers.begin(), numbers.end());
    c.archives = static_cast<long>(numbers.size());
    for (std::size_t i = 0; i < numbers.size(); ++i)
        if (numbers[i] != static_cast<int>(i + 1)) ++c.gaps;
    for (int p = 0; p < processes; ++p)
        for (int t = 0; t < threads; ++t)
            for (int k = 0; k < count; ++k) {
                auto it = seen.find("p" + std::to_string(p) + "t" + std::to_string(t) + "r" + std::to_string(k));
                if (it == seen.end()) ++c.lost;
                else if (it->second > 1) c.duplicated += it->second - 1;
            }
    // A killed writer wrote its records in turn: each one before its last exactly once.
    for (int v = 0; records && v < static_cast<int>(victims.pids.size()); ++v) {
        // The "t0r" at the end keeps the prefix of writer 4 from also matching writer 41.
        const std::string id = "p" + std::to_string(victims.firstId + v) + "t0r";
        // How far a victim got is known only from its files. If records 0, 1 and 3 are found, last
        // is 3 and record 2 counts as lost; if none is found, last stays -1 and nothing is
        // expected.
        int last = -1;
        for (const auto& [key, n] : seen)
            if (key.rfind(id, 0) == 0) last = std::max(last, std::atoi(key.c_str() + id.size()));
        for (int k = 0; k <= last; ++k) {
            auto it = seen.find(id + std::to_string(k));
            if (it == seen.end()) ++c.lost;
            else if (it->second > 1) c.duplicated += it->second - 1;
        }
    }
    // A victim can be in the middle of one record at most. Three pieces from two victims add one
    // to torn, and with no victims every piece ends up there.
    if (c.unfinished > static_cast<long>(victims.pids.size())) c.torn += c.unfinished - static_cast<long>(victims.pids.size());
    c.records = static_cast<long>(seen.size());
    return c;
}

// The first match wins. A name without a value after it is ignored, and a value that is not a
// number reads as 0.
int option(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    return fallback;
}

uint32_t processIdOf(const Process& p) {
#ifdef _WIN32
    return GetProcessId(reinterpret_cast<HANDLE>(p.handle));
#else
    return static_cast<uint32_t>(p.handle);
#endif
}

// Runs one round: writes the configuration, starts the writers, disturbs them with killed holders,
// killed writers and a stall, then waits for them and checks the files. Returns 0 for a clean
// round and 1 otherwise.
int run(int processes, int threads, int records, int kills, int writerKills, int holdMs, int runNumber) {
    const fs::path root = fs::temp_directory_path() /
                          ("velqlog-stress-" + std::to_string(velq::platform::processId()) + "-" + std::to_string(runNumber));
    fs::remove_all(root);
    fs::create_directories(root);
    fs::create_directories(machineConfigFile().parent_path());
    // Replaces whatever the file held. It must be complete before the first spawn, and it is,
    // because the temporary stream closes at the end of the statement.
    std::ofstream(machineConfigFile()) << "[PublicConfig]\nLogPath=" << root.string() << "\nLogFileMaxSize=5000\n"
                                << "[" << kApp << "]\nDirName=fmt\nLogLevel=trace\n"
                                << "[" << kExApp << "]\nDirName=ex\nLogLevel=trace\n";
    fs::create_directories(root / "fmt");  // logOneItem makes no folder

    auto start = Clock::now();
    std::vector<Process> writers;
    for (int p = 0; p < processes; ++p)
        writers.push_back(spawn({"--writer", std::to_string(p), std::to_string(threads), std::to_string(records),
                                 (root / ("summary-" + std::to_string(p))).string()}));
    // Seeded from the run number alone, so the same run with the same options draws the same
    // delays, though the processes still interleave differently.
    std::mt19937 random(static_cast<unsigned>(runNumber) * 7919u + 1u);
    int killed = 0;
    std::atomic<long> takeovers{0};
    for (int k = 0; k < kills; ++k) {
        fs::path ready = root / ("held-" + std::to_string(k));
        // Ten minutes is far longer than the waits below, so this holder ends by the kill and not
        // by releasing the lock.
        Process victim = spawn({"--hold", ready.string(), "600000"});
        if (waitForFile(ready, 10000)) {
            // Queue up behind the victim first: the longest waiter is the one the system hands an
            // abandoned lock to, so the takeover is seen here rather than inside a writer.
            std::thread heir([&] {
                auto lock = velq::platform::openNamedLock(kLockName);
                if (!lock) return;
                if (velq::platform::waitFor(*lock, 5000) == velq::platform::WaitResult::Abandoned) ++takeovers;
                velq::platform::release(*lock);
            });
            // 2 to 21 ms, time for the heir to start waiting before the lock is abandoned.
            std::this_thread::sleep_for(std::chrono::milliseconds(2 + random() % 20));
            killHard(victim);
            ++killed;
            heir.join();
        } else {
            // A holder that never reported the lock is ended too but left out of killed, which
            // counts only kills that hit a holder.
            killHard(victim);
        }
        waitFor(victim);
    }
    // Writers killed at any point of a record, the lock held or not.
    Victims victims{processes, {}};
    for (int k = 0; k < writerKills; ++k) {
        fs::path ready = root / ("writing-" + std::to_string(k));
        Process victim = spawn({"--victim", std::to_string(processes + k), ready.string()});
        waitForFile(ready, 10000);
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + random() % 30000));
        // Taken before waitFor(), which closes the handle on Windows.
        victims.pids.push_back(processIdOf(victim));
        killHard(victim);
        waitFor(victim);
    }
    // Unlike the killed holders, this one releases the lock itself after holdMs, so writers face a
    // long wait but no abandoned lock.
    if (holdMs > 0) {
        fs::path ready = root / "held-long";
        Process stall = spawn({"--hold", ready.string(), std::to_string(holdMs)});
        waitForFile(ready, 10000);
        waitFor(stall);
    }
    int failedWriters = 0;
    for (auto& w : writers) failedWriters += waitFor(w) != 0;
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    double slowestMs = 0;
    long timeouts = 0;
    for (int p = 0; p < processes; ++p) {
        std::ifstream in(root / ("summary-" + std::to_string(p)));
        double ms = 0;
        long t = 0, o = 0;
        if (in >> ms >> t >> o) {
            slowestMs = std::max(slowestMs, ms);
            timeouts += t;
            takeovers += o;  // the probes' own takeovers
        } else {
            ++failedWriters;
        }
    }
    // Victims write through logFmt alone, so only its check tolerates unfinished records; in the
    // other two a piece counts as torn.
    const struct {
        const char* entry;
        Check check;
    } results[] = {{"logFmt", checkLog(root / "fmt", "stress", true, processes, threads, records, victims)},
                   {"logFmtEx", checkLog(root / "ex", "stress", true, processes, threads, records)},
                   {"logOneItem", checkLog(root / "fmt", "oneitem", false, processes, threads, records)}};
    bool clean = failedWriters == 0;
    for (const auto& r : results) {
        const Check& c = r.check;
        // Unfinished records, timeouts and takeovers are reported but do not fail a run by
        // themselves.
        bool ok = c.lost == 0 && c.duplicated == 0 && c.torn == 0 && c.gaps == 0;
        clean = clean && ok;
        // The columns must keep the order of the header that main() prints. Kills, timeouts,
        // takeovers, the slowest call and the seconds belong to the whole run and repeat in its
        // three rows.
        std::printf("| %d | %s | %dx%dx%d | %ld | %ld | %ld | %ld | %ld | %ld | %d | %d | %ld | %ld | %ld | %.1f | %.1f | %s |\n",
                    runNumber, r.entry, processes, threads, records, c.records, c.archives, c.lost, c.duplicated,
                    c.torn, c.gaps, killed, writerKills, c.unfinished, timeouts, takeovers.load(), slowestMs, seconds,
                    ok ? "clean" : "FAULTY");
    }
    if (failedWriters) std::printf("%d writer processes failed\n", failedWriters);
    std::fflush(stdout);
    // A faulty run keeps its logs for inspection. The configuration file lies outside root and
    // stays in either case.
    if (clean) fs::remove_all(root);
    else std::printf("files kept in %s\n", root.string().c_str());
    return clean ? 0 : 1;
}

}  // namespace

// The child roles come first because spawn() starts this same program; without an early return a
// child would begin a stress run of its own.
int main(int argc, char** argv) {
    if (argc >= 6 && std::strcmp(argv[1], "--writer") == 0)
        return writer(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
    if (argc >= 4 && std::strcmp(argv[1], "--hold") == 0) return holder(argv[2], std::atoi(argv[3]));
    if (argc >= 4 && std::strcmp(argv[1], "--victim") == 0) return victim(std::atoi(argv[2]), argv[3]);

    const int processes = option(argc, argv, "--processes", 4), threads = option(argc, argv, "--threads", 2),
              records = option(argc, argv, "--records", 1000), kills = option(argc, argv, "--kills", 0),
              holdMs = option(argc, argv, "--hold-ms", 0), runs = option(argc, argv, "--runs", 1),
              writerKills = option(argc, argv, "--writer-kills", 0);
    std::printf("| run | entry point | processes x threads x records | distinct records | archives | lost | "
                "duplicated | torn lines | archive gaps | holders killed | writers killed | unfinished records | "
                "probe timeouts | takeovers | slowest call ms | seconds | result |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    int failures = 0;
    // run() returns 0 or 1, so the sum is the number of failed runs.
    for (int r = 1; r <= runs; ++r) failures += run(processes, threads, records, kills, writerKills, holdMs, r);
    std::printf("%d passed, %d failed\n", runs - failures, failures);
    return failures ? 1 : 0;
}
