// Side-by-side benchmarks: the floor of this design (open, one write, close), the library's entry
// points, and what a user would pick instead (spdlog's file sink flushed per record, log4cplus's
// rolling appender with its lock file for several processes).
#include <velqlog.h>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <log4cplus/fileappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <log4cplus/helpers/property.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <typeinfo>
#include <algorithm>
#include <atomic>
#include <string>

#include "machine_config.h"
#include "platform/platform.h"
#include "core/logger_state.h"
#include "record/log_file.h"
#include "record/record_line.h"
#include "old_lock.h"

namespace fs = std::filesystem;

namespace {

const fs::path& root() {
    static const fs::path path = fs::temp_directory_path() / ("velqlog-bench-" + std::to_string(getpid()));
    return path;
}

// Configuration for the library: a folder per application, no rotation while measuring. Made once,
// before any thread of the first benchmark logs: one that read a half-written file would keep its
// settings until the next refresh.
void writeConfiguration() {
    fs::remove_all(root());
    fs::create_directories(root() / "app");
    fs::create_directories(root() / "floor");  // the floor's file lies as deep as the library's
    const fs::path ini = machineConfigFile();
    fs::create_directories(ini.parent_path());
    std::ofstream(ini) << "[PublicConfig]\nLogPath=" << root().string() << "\nLogFileMaxSize=2147483647\n"
                       << "[BenchApp]\nDirName=app\nLogLevel=trace\n[BenchEx]\nDirName=ex\nLogLevel=trace\n"
                       << "[QOJConfig]\nTradeLogPath=" << (root() / "trade" / "trade.log").string() << "\n";
    // A deployed configuration is old; one written a moment ago is read again on every use.
    fs::last_write_time(ini, fs::file_time_type::clock::now() - std::chrono::minutes(1));
    logInit(nullptr, "BenchApp");
}

void configure() { [[maybe_unused]] static const bool done = (writeConfiguration(), true); }

// A message of n bytes; the record line around it adds about 130 more.
const std::string& message(std::size_t n) {
    static std::map<std::size_t, std::string> messages;
    auto& m = messages[n];
    if (m.empty()) m.assign(n, 'm');
    return m;
}

// Ends a run: its files are emptied, so that their pages are dropped instead of being written back
// while later benchmarks run (the 64 KiB runs write gigabytes, and writeback stalls any writer).
void finish(benchmark::State& state, int64_t records) {
    state.SetItemsProcessed(records);
    if (state.thread_index() != 0) return;
    for (const auto& entry : fs::recursive_directory_iterator(root()))
        if (entry.is_regular_file()) ::truncate(entry.path().c_str(), 0);
}

// What the floor writes: a record line of the same size.
std::string floorLine(std::size_t n) {
    return "[2024-03-05 14:07:09.042] [loglevel=error!] [status=0x00000000] <<===>> [pid(velqlog_bench:1234) "
           "tid(1234)] [bench.cpp(1)] [run] [" + message(n) + "]\n";
}

// One record of the floor, and of the floor with what the design itself adds to it: the size
// query that decides on an archive (logFmt, logFmtEx, logTradeInfo), or the look at the
// configuration file with which logOneItem resolves its folder afresh.
enum class FloorKind { Bare, Sized, Configured };
void floorRecord(FloorKind kind, const std::string& path, const std::string& line) {
    static const std::string config = machineConfigFile().string();
    if (kind == FloorKind::Configured) {
        struct stat st {};
        benchmark::DoNotOptimize(::stat(config.c_str(), &st));
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (kind == FloorKind::Sized) benchmark::DoNotOptimize(::lseek(fd, 0, SEEK_END));
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    ::close(fd);
}

void Floor(benchmark::State& state) {
    configure();
    const std::string path = (root() / "floor" / "floor.log").string();
    const std::string line = floorLine(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) floorRecord(FloorKind::Bare, path, line);
    finish(state, state.iterations());
}

// The goals' ratios: batches of the floor and of one entry point take turns within one benchmark,
// so that both meet the same moments of a noisy machine.
void Paired(benchmark::State& state, const std::function<void()>& record) {
    configure();
    const std::string path = (root() / "floor" / "paired.log").string();
    const std::string line = floorLine(150);
    constexpr int kBatch = 20;
    record();  // its file is present
    std::chrono::duration<double> floorTime {}, entryTime {};
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) floorRecord(FloorKind::Bare, path, line);
        auto middle = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) record();
        auto end = std::chrono::steady_clock::now();
        floorTime += middle - start;
        entryTime += end - middle;
    }
    state.counters["ratio"] = entryTime / floorTime;
    finish(state, state.iterations() * 2 * kBatch);
}

// The sized floor writing a line that the library's own formatter has just made from a printf-style
// call: what every record of logFmt and logFmtEx needs before any bookkeeping of theirs. With
// locked, the record is also made and written holding the application's system-wide lock, as
// every logFmt record is.
void formattedRecord(const std::string& path, bool locked, const char* format, ...) {
    static const std::shared_ptr<velq::platform::NamedLock> lock =
        velq::platform::openNamedLock(velq::processLockName("BenchApp"));
    if (locked) velq::platform::waitFor(*lock, velq::kLockWaitMs);
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    benchmark::DoNotOptimize(now);
    va_list args;
    va_start(args, format);
    velq::MessageText message;
    message.format(format, args);
    va_end(args);
    const velq::RecordFields fields{{2024, 3, 5, 14, 7, 9, 42}, 1, 0, "velqlog_bench", velq::platform::processId(),
                                    velq::platform::threadId(), "bench.cpp", 1, "run", message.text()};
    char line[2048];
    const std::size_t length = velq::writeRecordLine(fields, true, line);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    benchmark::DoNotOptimize(::lseek(fd, 0, SEEK_END));
    benchmark::DoNotOptimize(::write(fd, line, length));
    ::close(fd);
    if (locked) velq::platform::release(*lock);
}

void registerPaired() {
    static const std::string m = message(150);
    static const std::string line = floorLine(150);
    static const std::string text = line.substr(0, line.size() - 1);
    static const std::string sized = (root() / "floor" / "sized.log").string();
    static const std::string configured = (root() / "floor" / "configured.log").string();
    static const std::string formatted = (root() / "floor" / "formatted.log").string();
    const std::pair<const char*, std::function<void()>> entries[] = {
        {"FloorSized", [] { floorRecord(FloorKind::Sized, sized, line); }},
        {"FloorConfigured", [] { floorRecord(FloorKind::Configured, configured, line); }},
        {"FloorFormatted", [] { formattedRecord(formatted, false, "%s", m.c_str()); }},
        {"FloorLocked", [] { formattedRecord(formatted, true, "%s", m.c_str()); }},
        {"LogFmt", [] { logFmt("fmt", "bench.cpp", 1, "run", VELQLOG_ERROR, 0, "%s", m.c_str()); }},
        {"LogFmtEx", [] { logFmtEx("BenchEx", "fmtex", "bench.cpp", 1, "run", VELQLOG_ERROR, 0, "%s", m.c_str()); }},
        {"LogOneItem", [] { logOneItem("BenchApp", "oneitem", text.c_str()); }},
        {"LogTradeInfo", [] { logTradeInfo(text.c_str()); }},
    };
    for (const auto& [name, record] : entries)
        benchmark::RegisterBenchmark((std::string("Paired/") + name).c_str(), Paired, record)->MinTime(0.5);
}

void LogFmt(benchmark::State& state) {
    configure();
    const std::string& m = message(static_cast<std::size_t>(state.range(0)));
    logFmt("fmt", "bench.cpp", 1, "run", VELQLOG_ERROR, 0, "%s", m.c_str());  // the file is present
    for (auto _ : state) logFmt("fmt", "bench.cpp", 1, "run", VELQLOG_ERROR, 0, "%s", m.c_str());
    finish(state, state.iterations());
}

void LogFmtEx(benchmark::State& state) {
    configure();
    const std::string& m = message(static_cast<std::size_t>(state.range(0)));
    logFmtEx("BenchEx", "fmtex", "bench.cpp", 1, "run", VELQLOG_ERROR, 0, "%s", m.c_str());
    for (auto _ : state) logFmtEx("BenchEx", "fmtex", "bench.cpp", 1, "run", VELQLOG_ERROR, 0, "%s", m.c_str());
    finish(state, state.iterations());
}

void LogOneItem(benchmark::State& state) {
    configure();
    const std::string line = floorLine(static_cast<std::size_t>(state.range(0)));
    const std::string text = line.substr(0, line.size() - 1);
    logOneItem("BenchApp", "oneitem", text.c_str());
    for (auto _ : state) logOneItem("BenchApp", "oneitem", text.c_str());
    finish(state, state.iterations());
}

void LogTradeInfo(benchmark::State& state) {
    configure();
    const std::string line = floorLine(static_cast<std::size_t>(state.range(0)));
    const std::string text = line.substr(0, line.size() - 1);
    logTradeInfo(text.c_str());
    for (auto _ : state) logTradeInfo(text.c_str());
    finish(state, state.iterations());
}

void Spdlog(benchmark::State& state) {
    configure();
    static auto logger = [] {
        auto l = spdlog::basic_logger_mt("bench", (root() / "spdlog.log").string());
        l->flush_on(spdlog::level::trace);
        return l;
    }();
    const std::string& m = message(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) logger->error("{}", m);
    finish(state, state.iterations());
}

log4cplus::Logger& log4cplusLogger() {
    static log4cplus::Initializer initializer;
    static log4cplus::Logger logger = [] {
        log4cplus::helpers::Properties props;
        props.setProperty(LOG4CPLUS_TEXT("File"), (root() / "log4cplus.log").string());
        props.setProperty(LOG4CPLUS_TEXT("MaxFileSize"), LOG4CPLUS_TEXT("1000MB"));
        props.setProperty(LOG4CPLUS_TEXT("MaxBackupIndex"), LOG4CPLUS_TEXT("10"));
        props.setProperty(LOG4CPLUS_TEXT("ImmediateFlush"), LOG4CPLUS_TEXT("true"));
        props.setProperty(LOG4CPLUS_TEXT("UseLockFile"), LOG4CPLUS_TEXT("true"));
        props.setProperty(LOG4CPLUS_TEXT("LockFile"), (root() / "log4cplus.lock").string());
        log4cplus::SharedAppenderPtr appender(new log4cplus::RollingFileAppender(props));
        auto l = log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("bench"));
        l.addAppender(appender);
        return l;
    }();
    return logger;
}

void Log4cplus(benchmark::State& state) {
    configure();
    auto& logger = log4cplusLogger();
    const std::string& m = message(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) LOG4CPLUS_ERROR(logger, m);
    finish(state, state.iterations());
}

// Writers as processes: each of N children writes the same number of records.
template <void (*Write)(const std::string&)>
void Processes(benchmark::State& state) {
    configure();
    const int writers = static_cast<int>(state.range(0));
    constexpr int kRecords = 2000;
    const std::string& m = message(150);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::vector<pid_t> children;
        for (int w = 0; w < writers; ++w) {
            pid_t pid = fork();
            if (pid == 0) {
                for (int k = 0; k < kRecords; ++k) Write(m);
                _exit(0);
            }
            children.push_back(pid);
        }
        for (pid_t pid : children) waitpid(pid, nullptr, 0);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    finish(state, state.iterations() * writers * kRecords);
}

void floorWrite(const std::string& m) {
    static const std::string path = (root() / "floor" / "floor-procs.log").string();
    static const std::string line = floorLine(m.size());
    floorRecord(FloorKind::Bare, path, line);
}
void logFmtWrite(const std::string& m) { logFmt("procs", "bench.cpp", 1, "run", VELQLOG_ERROR, 0, "%s", m.c_str()); }
void log4cplusWrite(const std::string& m) { LOG4CPLUS_ERROR(log4cplusLogger(), m); }

// ---- The system-wide lock beside the robust-mutex lock it replaced (a model in old_lock.h) ----

struct OldLockKind {
    static std::shared_ptr<oldlock::OldLock> open(const std::string& name) { return oldlock::openOldLock(name); }
};
struct NewLockKind {
    static std::shared_ptr<velq::platform::NamedLock> open(const std::string& name) {
        return velq::platform::openNamedLock(name);
    }
};

// Each row locks a name of its own; its segments and name go with it.
struct LockName {
    LockName(const char* kind) : name("Global\\BenchLock" + std::string(kind) + std::to_string(getpid()) + "ProcLocker") {
        before = segmentsMadeHere();
    }
    ~LockName() {
        for (int id : segmentsMadeHere())
            if (std::find(before.begin(), before.end(), id) == before.end()) shmctl(id, IPC_RMID, nullptr);
        shm_unlink(("/" + name).c_str());
    }
    static std::vector<int> segmentsMadeHere() {
        std::vector<int> ids;
        std::ifstream segments("/proc/sysvipc/shm");
        std::string line;
        std::getline(segments, line);
        while (std::getline(segments, line)) {
            std::istringstream fields(line);
            long long key, id, size, creator;
            std::string perms;
            if (fields >> key >> id >> perms >> size >> creator && creator == getpid()) ids.push_back(static_cast<int>(id));
        }
        return ids;
    }
    std::string name;
    std::vector<int> before;
};

// Take and give back with nobody else about: what every record pays.
template <typename Kind>
void LockUncontended(benchmark::State& state) {
    LockName name(typeid(Kind) == typeid(OldLockKind) ? "Old" : "New");
    auto lock = Kind::open(name.name);
    if (!lock) return state.SkipWithError("no lock");
    for (auto _ : state) {
        benchmark::DoNotOptimize(waitFor(*lock, velq::kLockWaitMs));
        release(*lock);
    }
    state.SetItemsProcessed(state.iterations());
}

// Both locks in turns within one benchmark, so that both meet the same moments of the machine:
// ratio is the new lock's time over the old one's.
void LockUncontendedPaired(benchmark::State& state) {
    LockName oldName("PairOld"), newName("PairNew");
    auto oldLock = OldLockKind::open(oldName.name);
    auto newLock = NewLockKind::open(newName.name);
    if (!oldLock || !newLock) return state.SkipWithError("no lock");
    constexpr int kBatch = 1000;
    std::chrono::duration<double> oldTime {}, newTime {};
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            benchmark::DoNotOptimize(waitFor(*oldLock, velq::kLockWaitMs));
            release(*oldLock);
        }
        auto middle = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            benchmark::DoNotOptimize(waitFor(*newLock, velq::kLockWaitMs));
            release(*newLock);
        }
        auto end = std::chrono::steady_clock::now();
        oldTime += middle - start;
        newTime += end - middle;
    }
    state.counters["old_ns"] = 1e9 * oldTime.count() / (static_cast<double>(state.iterations()) * kBatch);
    state.counters["new_ns"] = 1e9 * newTime.count() / (static_cast<double>(state.iterations()) * kBatch);
    state.counters["ratio"] = newTime / oldTime;
}

// N processes, each with its own handle, taking the lock for one record line each time as a
// writer does (a writer that times out writes without it). Counts the 20 ms time-outs and the
// times two writers were inside at once.
struct ContentionCounts {
    std::atomic<int> inside;
    std::atomic<long> timeouts, overlaps;
};
constexpr int kContendedTakes = 5000;

template <typename Kind>
double contendedRound(const std::string& lockName, int writers, ContentionCounts* counts) {
    const std::string path = (root() / "floor" / "lock-procs.log").string();
    const std::string line = floorLine(150);
    auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w) {
        pid_t pid = fork();
        if (pid == 0) {
            auto lock = Kind::open(lockName);
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
            for (int k = 0; k < kContendedTakes && lock; ++k) {
                auto r = waitFor(*lock, velq::kLockWaitMs);
                const bool owned = r == velq::platform::WaitResult::Acquired || r == velq::platform::WaitResult::Abandoned;
                if (!owned) ++counts->timeouts;
                if (owned && counts->inside.fetch_add(1) != 0) ++counts->overlaps;
                benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
                if (owned) {
                    counts->inside.fetch_sub(1);
                    release(*lock);
                }
            }
            _exit(lock ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

ContentionCounts* sharedCounts() {
    void* mapped = mmap(nullptr, sizeof(ContentionCounts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return new (mapped) ContentionCounts {};
}

template <typename Kind>
void LockProcesses(benchmark::State& state) {
    configure();
    LockName name(typeid(Kind) == typeid(OldLockKind) ? "ProcsOld" : "ProcsNew");
    { auto created = Kind::open(name.name); }  // made here, so that its segment goes with the row
    const int writers = static_cast<int>(state.range(0));
    ContentionCounts* counts = sharedCounts();
    for (auto _ : state) state.SetIterationTime(contendedRound<Kind>(name.name, writers, counts));
    state.counters["timeouts"] = static_cast<double>(counts->timeouts.load());
    state.counters["overlaps"] = static_cast<double>(counts->overlaps.load());
    munmap(counts, sizeof(ContentionCounts));
    finish(state, state.iterations() * writers * kContendedTakes);
}

// Rounds of both locks in turns: ratio is the new lock's time over the old one's.
void LockProcessesPaired(benchmark::State& state) {
    configure();
    LockName oldName("PairProcsOld"), newName("PairProcsNew");
    { auto a = OldLockKind::open(oldName.name); auto b = NewLockKind::open(newName.name); }
    const int writers = static_cast<int>(state.range(0));
    ContentionCounts* oldCounts = sharedCounts();
    ContentionCounts* newCounts = sharedCounts();
    double oldTime = 0, newTime = 0;
    for (auto _ : state) {
        const double a = contendedRound<OldLockKind>(oldName.name, writers, oldCounts);
        const double b = contendedRound<NewLockKind>(newName.name, writers, newCounts);
        oldTime += a;
        newTime += b;
        state.SetIterationTime(a + b);
    }
    const double takes = static_cast<double>(state.iterations()) * writers * kContendedTakes;
    state.counters["old_per_s"] = takes / oldTime;
    state.counters["new_per_s"] = takes / newTime;
    state.counters["ratio"] = newTime / oldTime;
    state.counters["old_timeouts"] = static_cast<double>(oldCounts->timeouts.load());
    state.counters["new_timeouts"] = static_cast<double>(newCounts->timeouts.load());
    state.counters["overlaps"] = static_cast<double>(oldCounts->overlaps.load() + newCounts->overlaps.load());
    munmap(oldCounts, sizeof(ContentionCounts));
    munmap(newCounts, sizeof(ContentionCounts));
    finish(state, state.iterations() * 2 * writers * kContendedTakes);
}

// One rotation: the lowest free archive name found and the full file moved there.
void Rotation(benchmark::State& state) {
    const int archives = static_cast<int>(state.range(0));
    const fs::path folder = fs::temp_directory_path() / ("velqlog-bench-rot-" + std::to_string(getpid()) + "-" +
                                                         std::to_string(archives));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string f = folder.string() + "/";
    for (int n = 1; n <= archives; ++n) std::ofstream(velq::archiveName(f, "rot", n));
    ::sync();  // the archives' creation is setup: the first move must not wait for its journal commit
    const std::string path = velq::logFilePath(f, "rot");
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(path) << std::string(1000, 'r');
        state.ResumeTiming();
        velq::archiveFullFile(f, "rot", path);
        state.PauseTiming();
        fs::remove(velq::archiveName(f, "rot", archives + 1));
        state.ResumeTiming();
    }
    fs::remove_all(folder);
}

// What one listing of such a folder costs by itself, the part of a rotation no search can skip.
void Listing(benchmark::State& state) {
    const int archives = static_cast<int>(state.range(0));
    const fs::path folder = fs::temp_directory_path() / ("velqlog-bench-list-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string f = folder.string() + "/";
    for (int n = 1; n <= archives; ++n) std::ofstream(velq::archiveName(f, "rot", n));
    ::sync();
    for (auto _ : state) {
        std::size_t names = 0;
        velq::platform::visitFolder(f, [&](std::string_view) { ++names; });
        benchmark::DoNotOptimize(names);
    }
    fs::remove_all(folder);
}

}  // namespace

#define SIZES Arg(16)->Arg(150)->Arg(4096)->Arg(65536)
BENCHMARK(Floor)->SIZES->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(LogFmt)->SIZES->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(LogFmtEx)->SIZES->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(LogOneItem)->SIZES->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(LogTradeInfo)->SIZES->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(Spdlog)->SIZES->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(Log4cplus)->SIZES->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_TEMPLATE(Processes, floorWrite)->Name("FloorProcesses")->RangeMultiplier(2)->Range(1, 8)->UseManualTime();
BENCHMARK_TEMPLATE(Processes, logFmtWrite)->Name("LogFmtProcesses")->RangeMultiplier(2)->Range(1, 8)->UseManualTime();
BENCHMARK_TEMPLATE(Processes, log4cplusWrite)->Name("Log4cplusProcesses")->RangeMultiplier(2)->Range(1, 8)->UseManualTime();
BENCHMARK_TEMPLATE(LockUncontended, OldLockKind)->Name("LockUncontended/old");
BENCHMARK_TEMPLATE(LockUncontended, NewLockKind)->Name("LockUncontended/new");
BENCHMARK(LockUncontendedPaired);
BENCHMARK_TEMPLATE(LockProcesses, OldLockKind)->Name("LockProcesses/old")->Arg(8)->UseManualTime()->Iterations(5);
BENCHMARK_TEMPLATE(LockProcesses, NewLockKind)->Name("LockProcesses/new")->Arg(8)->UseManualTime()->Iterations(5);
BENCHMARK(LockProcessesPaired)->Arg(8)->UseManualTime()->Iterations(10);
// Each of these makes its folder of archives first: one repetition is enough.
BENCHMARK(Listing)->Arg(65533)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(1);
BENCHMARK(Rotation)->Arg(0)->Arg(1000)->Arg(10000)->Arg(65533)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(1);

int main(int argc, char** argv) {
    registerPaired();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(root(), ec);
    return 0;
}
