// The Windows build's per-record cost beside its floor (CreateFile, one WriteFile, CloseHandle),
// timed in one run: velqlog_wine_bench [records]. Prints "name nanoseconds-per-record".
#include <velqlog.h>

#include <windows.h>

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
    fs::remove_all(root);
    return 0;
}
