// The library's own notices to the system's log, and what the file layer tells about full disks.
#include "platform/platform.h"
#include "platform/system_log_testing.h"

#include <atomic>

namespace velq::platform {
namespace {
std::atomic<DiskFullHook> g_diskFullHook{nullptr};
std::atomic<SystemLogRecorder> g_recorder{nullptr};
}  // namespace

void setDiskFullHook(DiskFullHook hook) { g_diskFullHook.store(hook, std::memory_order_relaxed); }

void noteDiskFull() {
    if (const DiskFullHook hook = g_diskFullHook.load(std::memory_order_relaxed)) hook();
}

void recordSystemLogCalls(SystemLogRecorder recorder) { g_recorder.store(recorder); }

namespace {
void record(const SystemLogCall& call) {
    if (const SystemLogRecorder recorder = g_recorder.load()) recorder(call);
}
}  // namespace

}  // namespace velq::platform

#if defined(_WIN32)
#include "platform/win32/system_log.inc"
#else
#include "platform/posix/system_log.inc"
#endif
