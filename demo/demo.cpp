// Logs real records through the public interface and shows where they went.
#include <velqlog.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "machine_config.h"

namespace fs = std::filesystem;

namespace {

// Returns the last count lines of the file in order, or all of them when there are fewer. A file
// that cannot be opened gives an empty list. The stream is binary, so a carriage return before the
// line feed is removed by hand.
std::vector<std::string> lastLines(const fs::path& file, std::size_t count) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<long>(count));
    return lines;
}

}  // namespace

int main() {
    const fs::path root = demoLogRoot();
    // Archives left by an earlier run would make the rotation check at the end succeed without a
    // rotation in this one.
    fs::remove_all(root);
    fs::create_directories(machineConfigFile().parent_path());
    {
        // The block closes the stream, so the whole configuration is on disk before the first
        // logging call.
        std::ofstream ini(machineConfigFile());
        ini << "[PublicConfig]\n"
            << "LogPath=" << root.string() << "\n"
            << "LogFileMaxSize=5000\n"  // below the floor: files rotate at 102400 bytes
            << "[VelqDemo]\nDirName=demo\nLogLevel=trace\n"
            << "[VelqWorker]\nDirName=worker\nLogLevel=warning\n"
            << "[QOJConfig]\nTradeLogPath=" << (root / "trade" / "qoj_trade.log").string() << "\n";
    }
    std::cout << "configuration: " << machineConfigFile().string() << "\n";

    logInit(nullptr, "VelqDemo");
    // Rotation at 102400 bytes needs these 1500 records to average a little over 68 bytes each.
    // The level cycles 2, 3, 1 as i goes 1, 2, 3.
    for (int i = 1; i <= 1500; ++i) {
        int level = 1 + i % 3;
        VELQLOG_FMT("demo", level, static_cast<unsigned>(i), "record %d of 1500, level %d", i, level);
    }
    const unsigned char bytes[] = {0x00, 0x7f, 0xff};
    VELQLOG_BYTES("demo", "bytes", bytes, 3);
    VELQLOG_STRINGS("demo", "items", std::vector<std::string>({"alpha", "beta"}));
    // The application named here decides the folder, so this record goes under worker although
    // logInit named VelqDemo.
    VELQLOG_FMT_EX("VelqWorker", "worker", VELQLOG_NOTICE, 0x2a, "a notice for %s", "VelqWorker");
    VELQLOG_FMT_EX("VelqWorker", "worker", VELQLOG_TRACE, 0, "a trace the worker does not keep");
    logTradeInfo("BUY 100 @ 12.5");
    // Must come before the files are listed, since lines still waiting for the broker service get
    // their last chance here.
    logTermainal();

    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) files.push_back(entry.path());
    // Directory iteration has no fixed order; sorting keeps the listing stable.
    std::sort(files.begin(), files.end());
    std::cout << "log files under " << root.string() << ":\n";
    for (const auto& file : files) std::cout << "  " << file.string() << "  " << fs::file_size(file) << " bytes\n";

    const fs::path demoLog = root / "demo" / "demo.log";
    std::cout << "last records of " << demoLog.string() << ":\n";
    for (const auto& line : lastLines(demoLog, 4)) std::cout << "  " << line << "\n";
    const fs::path workerLog = root / "worker" / "worker.log";
    std::cout << workerLog.string() << ":\n";
    for (const auto& line : lastLines(workerLog, 4)) std::cout << "  " << line << "\n";
    bool rotated = fs::exists(root / "demo" / "demo_00001.log");
    std::cout << (rotated ? "demo.log rotated into numbered archives\n" : "demo.log did not rotate\n");
    // The exit status is 1 when no first archive exists, so a script can use the run as a check.
    return rotated ? 0 : 1;
}
