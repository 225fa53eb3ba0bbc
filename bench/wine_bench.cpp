// The Windows build's per-record cost beside its floor (CreateFile, one WriteFile, CloseHandle),
// timed in one run: velqlog_wine_bench [records]. Prints "name nanoseconds-per-record".
#include <velqlog.h>

#include <windows.h>

#include "machine_config.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

template <class F>
double perRecord(int records, F&& write) {
    write();  // the file is present
    auto start = Clock::now();
    for (int i = 0; i < records; ++i) write();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / records;
}

int main(int argc, char** argv) {
    const int records = argc > 1 ? std::atoi(argv[1]) : 3000;
    const fs::path ini = machineConfigFile();
    const fs::path root = "C:\\velqlog-bench";
    fs::remove_all(root);
    fs::create_directories(ini.parent_path());
    fs::create_directories(root / "app");
    std::ofstream(ini) << "[PublicConfig]\nLogPath=" << root.string() << "\nLogFileMaxSize=2147483647\n"
                       << "[BenchApp]\nDirName=app\nLogLevel=trace\n[BenchEx]\nDirName=ex\nLogLevel=trace\n"
                       << "[QOJConfig]\nTradeLogPath=" << (root / "trade" / "trade.log").string() << "\n";
    logInit(nullptr, "BenchApp");
    const std::string message(150, 'm');
    const std::string line = "[2024-03-05 14:07:09.042] [loglevel=error!] [status=0x00000000] <<===>> "
                             "[pid(velqlog_wine_bench.exe:1234) tid(1234)] [bench.cpp(1)] [run] [" + message + "]";
    const std::string floorPath = (root / "floor.log").string();
    const std::string native = line + "\r\n";

    std::printf("Floor %.0f\n", perRecord(records, [&] {
        HANDLE h = CreateFileA(floorPath.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        WriteFile(h, native.data(), static_cast<DWORD>(native.size()), &written, nullptr);
        CloseHandle(h);
    }));
    std::printf("LogFmt %.0f\n", perRecord(records, [&] {
        logFmt("fmt", "bench.cpp", 1, "run", VELQLOG_ERROR, 0, "%s", message.c_str());
    }));
    std::printf("LogFmtEx %.0f\n", perRecord(records, [&] {
        logFmtEx("BenchEx", "fmtex", "bench.cpp", 1, "run", VELQLOG_ERROR, 0, "%s", message.c_str());
    }));
    std::printf("LogOneItem %.0f\n", perRecord(records, [&] { logOneItem("BenchApp", "oneitem", line.c_str()); }));
    std::printf("LogTradeInfo %.0f\n", perRecord(records, [&] { logTradeInfo(line.c_str()); }));
    logTermainal();
    fs::remove_all(root);
    return 0;
}
