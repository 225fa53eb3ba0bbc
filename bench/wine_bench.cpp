// The Windows build's per-record cost beside its floor (CreateFile, one WriteFile, CloseHandle),
// timed in one run: velqlog_wine_bench [records]. Prints "name nanoseconds-per-record".
#include <velqlog.h>

#include <windows.h>
#include <tlhelp32.h>

#include "machine_config.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Nanoseconds per record of each entry, the median of several rounds that take turns, so that
// the machine's slow spells fall on all of them alike.
void report(int records, const std::vector<std::pair<const char*, std::function<void()>>>& entries) {
    constexpr int kRounds = 7;
    std::vector<std::vector<double>> samples(entries.size());
    for (auto& entry : entries) entry.second();  // every file is present
    const int perRound = std::max(1, records / kRounds);
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t e = 0; e < entries.size(); ++e) {
            auto start = Clock::now();
            for (int i = 0; i < perRound; ++i) entries[e].second();
            samples[e].push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / perRound);
        }
    }
    for (std::size_t e = 0; e < entries.size(); ++e) {
        std::sort(samples[e].begin(), samples[e].end());
        std::printf("%s %.0f\n", entries[e].first, samples[e][kRounds / 2]);
    }
}

// Runs a program beside this one and waits for it; its exit code, or -1.
int runBeside(const std::string& program, const std::string& args) {
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, sizeof self);
    const std::string path = (fs::path(self).parent_path() / program).string();
    std::string command = "\"" + path + "\" " + args;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(path.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

// 3 x 2,000 logFmtEx records each way (fewer for a short run), taking turns: into a file the process may write, and
// into one it may not (a folder stands at its path), whose records go to the broker service
// (velqlog-broker.exe beside this program, registered for the run with budgets far above what
// it sends, started by COM activation). Under Wine the service may not write that file either:
// it answers each record with its refusal, which is an answer as any other to the caller. Prints
// "HandOff direct_ns handed_ns direct_p99 handed_p99 direct_max handed_max".
// Whether a server of the service runs: without one the hand-off's records are dropped, which
// costs their callers nothing and would measure nothing.
bool serverRuns() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    bool found = false;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry))
        found = _wcsicmp(entry.szExeFile, L"velqlog-broker.exe") == 0;
    CloseHandle(snapshot);
    return found;
}

void handOff(const fs::path& root, const std::string& message, int perRound) {
    if (runBeside("velqlog-broker.exe", "/RegServer --idle-seconds 5 --rate 10000000 --burst 10000000 --byte-rate "
                                        "1000000000 --byte-burst 1000000000 --busy-ms 1000 --busy-burst-ms 1000000") != 0) {
        std::printf("HandOff unavailable\n");
        return;
    }
    fs::create_directories(root / "broker" / "handed.log");  // refused: a folder at the file's path
    auto direct = [&] { logFmtEx("BenchEx", "direct", "bench.cpp", 1, "run", VELQLOG_ERROR, 0, "%s", message.c_str()); };
    auto handed = [&] { logFmtEx("BenchBroker", "handed", "bench.cpp", 1, "run", VELQLOG_ERROR, 0, "%s", message.c_str()); };
    for (int i = 0; i < 20; ++i) {  // the service started by activation, both files present
        direct();
        handed();
    }
    Sleep(3000);
    bool ranThrough = true;
    std::vector<double> d, h;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < perRound; ++i) {
            const auto a = Clock::now();
            direct();
            d.push_back(std::chrono::duration<double, std::nano>(Clock::now() - a).count());
        }
        for (int i = 0; i < perRound; ++i) {
            const auto a = Clock::now();
            handed();
            h.push_back(std::chrono::duration<double, std::nano>(Clock::now() - a).count());
        }
        // A server comes and goes with the broker objects held; one works on each round's lines.
        ranThrough = ranThrough && serverRuns();
    }
    logTermainal();  // the last chance of what is still kept
    if (!ranThrough) {
        std::printf("HandOff unavailable\n");
        runBeside("velqlog-broker.exe", "/UnregServer");
        return;
    }
    auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (double x : v) sum += x;
        return sum / static_cast<double>(v.size());
    };
    auto at = [](std::vector<double> v, double p) {
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
    };
    std::printf("HandOff %.0f %.0f %.0f %.0f %.0f %.0f\n", mean(d), mean(h), at(d, 0.99), at(h, 0.99), at(d, 1.0), at(h, 1.0));
    runBeside("velqlog-broker.exe", "/UnregServer");
}

int main(int argc, char** argv) {
    const int records = argc > 1 ? std::atoi(argv[1]) : 3000;
    const fs::path ini = machineConfigFile();
    const fs::path root = "C:\\velqlog-bench";
    fs::remove_all(root);
    fs::create_directories(ini.parent_path());
    fs::create_directories(root / "app");
    fs::create_directories(root / "floor");  // the floor's file lies as deep as the library's
    std::ofstream(ini) << "[PublicConfig]\nLogPath=" << root.string() << "\nLogFileMaxSize=2147483647\n"
                       << "[BenchApp]\nDirName=app\nLogLevel=trace\n[BenchEx]\nDirName=ex\nLogLevel=trace\n"
                       << "[BenchBroker]\nDirName=broker\nLogLevel=trace\n"
                       << "[QOJConfig]\nTradeLogPath=" << (root / "trade" / "trade.log").string() << "\n";
    logInit(nullptr, "BenchApp");
    const std::string message(150, 'm');
    const std::string line = "[2024-03-05 14:07:09.042] [loglevel=error!] [status=0x00000000] <<===>> "
                             "[pid(velqlog_wine_bench.exe:1234) tid(1234)] [bench.cpp(1)] [run] [" + message + "]";
    const std::string floorPath = (root / "floor" / "floor.log").string();
    const std::string native = line + "\r\n";

    report(records, {
        {"Floor", [&] {
             HANDLE h = CreateFileA(floorPath.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
             DWORD written = 0;
             WriteFile(h, native.data(), static_cast<DWORD>(native.size()), &written, nullptr);
             CloseHandle(h);
         }},
        {"LogFmt", [&] { logFmt("fmt", "bench.cpp", 1, "run", VELQLOG_ERROR, 0, "%s", message.c_str()); }},
        {"LogFmtEx",
         [&] { logFmtEx("BenchEx", "fmtex", "bench.cpp", 1, "run", VELQLOG_ERROR, 0, "%s", message.c_str()); }},
        {"LogOneItem", [&] { logOneItem("BenchApp", "oneitem", line.c_str()); }},
        {"LogTradeInfo", [&] { logTradeInfo(line.c_str()); }},
    });
    logTermainal();
    if (!(argc > 2 && std::string(argv[2]) == "--no-hand-off")) handOff(root, message, std::max(1, std::min(2000, records / 3)));
    fs::remove_all(root);
    return 0;
}
