// The archive search against a real folder: the input says which numbered names exist (as files
// or folders); the result must be the lowest number not taken.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "record/log_file.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Never destroyed, so that the exit handler still finds it; gone from the disk with the run
    // (libFuzzer ends by exit(), which runs the handler).
    static const fs::path& root = *[] {
        char pattern[] = "/tmp/velqlog-fuzz-archive-XXXXXX";
        auto* made = new fs::path(mkdtemp(pattern));
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(root, ec);
        });
        return made;
    }();
    fs::remove_all(root);
    fs::create_directories(root);
    const std::string folder = root.string() + "/";
    const std::string logName = size ? std::string(1, static_cast<char>('a' + data[0] % 26)) : "demo";
    std::set<int> taken;
    for (size_t i = 1; i + 1 < size && taken.size() < 300; i += 2) {
        int number = 1 + (data[i] | (data[i + 1] << 8)) % 400;
        taken.insert(number);
        std::string name = velq::archiveName(folder, logName, number);
        if (data[i] & 1) fs::create_directory(name);
        else std::ofstream(name) << "x";
    }
    int expected = 1;
    while (taken.count(expected)) ++expected;
    if (velq::findFreeArchiveName(folder, logName) != velq::archiveName(folder, logName, expected)) __builtin_trap();
    return 0;
}
