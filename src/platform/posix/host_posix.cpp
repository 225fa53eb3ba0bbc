// Clock and machine-wide places of the POSIX build.
#include "platform/platform.h"

#include <ctime>

#include "velqlog_layout.h"

// The build gives the roots of its places; the layout's own without one.
#ifndef VELQLOG_CONFIG_ROOT
#define VELQLOG_CONFIG_ROOT VELQ_LAYOUT_CONFIG_ROOT
#endif
#ifndef VELQLOG_DATA_ROOT
#define VELQLOG_DATA_ROOT VELQ_LAYOUT_DATA_ROOT
#endif

namespace velq::platform {

uint32_t tickCount() {
    timespec ts {};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

namespace {
// The conversion of the last second this thread asked for: zones only change on whole seconds,
// and localtime_r does not look at the zone settings again once it has read them.
struct ConvertedSecond {
    time_t second;
    tm local;
    bool valid;
};
thread_local ConvertedSecond t_converted {};
}  // namespace

LocalTime localTime() {
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    ConvertedSecond& c = t_converted;
    if (!c.valid || c.second != ts.tv_sec) {
        c.valid = localtime_r(&ts.tv_sec, &c.local) != nullptr;
        c.second = ts.tv_sec;
    }
    const tm& local = c.local;
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
            local.tm_min,         local.tm_sec,     static_cast<int>(ts.tv_nsec / 1000000)};
}

std::string programFilesFolder() { return VELQLOG_CONFIG_ROOT; }

std::string systemRoot() {
    std::string root = VELQLOG_DATA_ROOT;
    if (root.empty() || root.back() != '/') root += '/';
    return root;
}

int64_t wallClockNs() {
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace velq::platform
