// Test helper: velqlog_ship_writer APP LOG WRITER COUNT [PAUSE_US [RAW_EVERY]]
// Logs COUNT records through the library's public functions, each saying who wrote it and its
// number, with every level and field varied so that a reader can check each one came through.
// With RAW_EVERY, every record whose number is a multiple of it is followed by a raw line of
// logOneItem, "raw WRITER N", as callers mix the two.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "velqlog.h"

int main(int argc, char** argv) {
    if (argc < 5 || argc > 7) return 2;
    const char* app = argv[1];
    const char* log = argv[2];
    const char* writer = argv[3];
    const int count = std::atoi(argv[4]);
    const int pauseUs = argc >= 6 ? std::atoi(argv[5]) : 0;
    const int rawEvery = argc >= 7 ? std::atoi(argv[6]) : 0;
    logInit(nullptr, app);
    for (int n = 0; n < count; ++n) {
        // A source name and a message with the line's own delimiters in them.
        logFmt(log, "/src/ship/wr(it)er.cpp", 100 + n % 50, "ship::write(int) const", 1 + n % 3,
               static_cast<unsigned>(n) * 2654435761u, "rec %s %d ] [ [x] (y) a:b", writer, n);
        if (rawEvery > 0 && n % rawEvery == 0)
            logOneItem(app, log, ("raw " + std::string(writer) + " " + std::to_string(n)).c_str());
        if (pauseUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
    }
    logTermainal();
    return 0;
}
