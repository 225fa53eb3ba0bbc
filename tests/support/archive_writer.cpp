// A writer process for the retention tests: count records of about size bytes through logFmtEx,
// each naming its writer and its number, into the log "demo" of the application "App", with the
// configuration under the given Program Files folder; it begins once the start file exists, so
// that the writers run side by side.
#include <cstdlib>
#include <string>

#include "fake_host.h"
#include "test_support.h"

int main(int argc, char** argv) {
    if (argc != 6) return 2;
    testhost::setTick(100000);
    testhost::setProgramFiles(argv[1]);
    testhost::setSystemRoot(std::string(argv[1]) + support::kSep);
    const std::string writer = argv[2];
    const int count = std::atoi(argv[3]);
    const std::string padding(static_cast<std::size_t>(std::atoi(argv[4])), 'p');
    if (!support::waitForFile(argv[5])) return 3;
    velq::LoggerState state;
    const velq::CallSite site{"demo", "writer.cpp", 1, "Fn", velq::LevelError, 0};
    for (int i = 0; i < count; ++i) support::logFmtEx(state, "App", site, "w%s %d %s", writer.c_str(), i, padding.c_str());
    return 0;
}
