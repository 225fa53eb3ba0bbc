// Test helper: lock_holder NAME READY_FILE HOLD_MS release|die
// Takes the named lock, creates READY_FILE, holds the lock HOLD_MS, then releases it or ends
// the process while still holding it.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/platform.h"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    auto lock = velq::platform::openNamedLock(argv[1]);
    if (!lock) return 3;
    auto result = velq::platform::waitFor(*lock, 10000);
    if (result != velq::platform::WaitResult::Acquired && result != velq::platform::WaitResult::Abandoned) return 4;
    std::ofstream(argv[2]) << "ready";
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
    if (std::string(argv[4]) == "release") velq::platform::release(*lock);
    std::_Exit(0);  // with "die", the lock is still held: the system must hand it on as abandoned
}
