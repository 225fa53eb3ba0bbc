/*
 * Supplies the platform's clock and folder functions from values held here, which the testhost
 * setters change while a test runs. The tick and the wall clock's lead are atomics; the local time
 * and the folders share one mutex, and their readers return copies made under it. Only the wall
 * clock moves by itself.
 */
#include "fake_host.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace {
std::atomic<uint32_t> g_tick{100000};
std::mutex g_guard;
velq::platform::LocalTime g_time{2024, 3, 5, 14, 7, 9, 42};
std::string g_programFiles;
std::string g_systemRoot;
std::atomic<int64_t> g_wallClockAhead{0};

// The pinned clock is read while records are written: a fork child must not find its guard held.
void holdForFork() { g_guard.lock(); }
void releaseAfterFork() { g_guard.unlock(); }
// The comma expression registers the handlers during static initialisation; the bool only gives it
// a place to run.
const bool g_forkHandlers = (velq::platform::onFork(holdForFork, releaseAfterFork, releaseAfterFork), true);
}  // namespace

namespace testhost {
void setTick(uint32_t tick) { g_tick = tick; }
void setTime(const velq::platform::LocalTime& time) {
    std::lock_guard<std::mutex> hold(g_guard);
    g_time = time;
}
void setProgramFiles(const std::string& folder) {
    std::lock_guard<std::mutex> hold(g_guard);
    g_programFiles = folder;
}
void setSystemRoot(const std::string& root) {
    std::lock_guard<std::mutex> hold(g_guard);
    g_systemRoot = root;
}
// Steps add up: 2 s and then 3 s leave the clock 5 s ahead until runWallClockAsIs() drops the
// lead.
void letWallClockPass(int64_t ns) { g_wallClockAhead += ns; }
void runWallClockAsIs() { g_wallClockAhead = 0; }
}  // namespace testhost

namespace velq::platform {
uint32_t tickCount() { return g_tick; }
LocalTime localTime() {
    std::lock_guard<std::mutex> hold(g_guard);
    return g_time;
}
std::string programFilesFolder() {
    std::lock_guard<std::mutex> hold(g_guard);
    return g_programFiles;
}
std::string systemRoot() {
    std::lock_guard<std::mutex> hold(g_guard);
    return g_systemRoot;
}
int64_t wallClockNs() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() + g_wallClockAhead.load();
}
}  // namespace velq::platform
