#include "fake_host.h"

#include <atomic>
#include <mutex>

namespace {
std::atomic<uint32_t> g_tick{100000};
std::mutex g_guard;
velq::platform::LocalTime g_time{2024, 3, 5, 14, 7, 9, 42};
std::string g_programFiles;
std::string g_systemRoot;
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
}  // namespace velq::platform
