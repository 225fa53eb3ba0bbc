// The process-wide state of the logger and the system-wide lock that orders its writers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/call_site.h"
#include "platform/platform.h"

namespace velq {

class SettingsCache;
class SizeLimitSet;

// Settings are read from the configuration again once this much time has passed.
inline constexpr uint32_t kRefreshIntervalMs = 5000;

// True when more than the refresh interval has passed since lastTick, across the tick's wrap.
inline bool refreshDue(uint32_t now, uint32_t lastTick) { return uint32_t(now - lastTick) > kRefreshIntervalMs; }

struct LoggerState {
    // Guards every field below against the other threads of this process. It is held only for
    // copies and stores: never while waiting for the process lock, never around file I/O.
    std::mutex guard;

    std::string appName;
    std::string logFolder;  // empty, or ending in a separator
    uint32_t maxFileSize = 0x100000;
    uint32_t archivesKept = 0;  // LogFileMaxArchives as logFmt's refresh last read it
    int32_t configuredLevel = LevelError;
    std::string processFileName;
    std::string configPath;
    uint32_t refreshTick = 0;
    bool refreshBegun = false;  // a refresh has started: an empty folder then means it is still reading
    std::shared_ptr<platform::NamedLock> lockHandle;
    std::string cachedTradeLogPath;
    // Points at cachedTradeLogPath once it is set, which it then stays: read without the guard.
    std::atomic<const std::string*> tradeLogPathKept{nullptr};
    // logOneItem's folder as last resolved: for oneItemApp, from this version of the configuration
    // file (0: none).
    uint64_t oneItemVersion = 0;
    std::string oneItemApp;
    std::string oneItemFolder;

    // logFmtEx's settings; appGuard keeps its refresh-or-look-up step whole. perapp makes the
    // cache and hands its own deleter with it, so that core needs no definition of it.
    std::mutex appGuard;
    std::unique_ptr<SettingsCache, void (*)(SettingsCache*)> settingsCache{nullptr, nullptr};
    uint32_t appRefreshTick = 0;

    LoggerState();
    ~LoggerState();
};

// The one instance of this process. It is never destroyed: threads that still log while the
// process exits must not find its strings freed.
LoggerState& processState();

inline constexpr uint32_t kLockWaitMs = 20;

// Name of the system-wide lock of an application.
std::string processLockName(const std::string& appName);

// logInit: records the application's name and obtains the lock once.
void initialise(LoggerState& state, const char* appName);
// logTermainal: lets go of the lock; every setting stays.
void terminate(LoggerState& state);

// Holds the process lock, waited for at most 20 ms, for one call. The lock it waited on is kept
// alive and released at the end, even if logTermainal closes the state's handle meanwhile.
class ProcessLockGuard {
public:
    explicit ProcessLockGuard(LoggerState& state);
    ~ProcessLockGuard();
    ProcessLockGuard(const ProcessLockGuard&) = delete;
    ProcessLockGuard& operator=(const ProcessLockGuard&) = delete;

    platform::WaitResult waitResult() const { return result_; }

private:
    std::shared_ptr<platform::NamedLock> lock_;
    platform::WaitResult result_ = platform::WaitResult::Failed;
};

// Stores refreshed settings, and lets archive names found all taken be looked for again; an
// empty folder leaves everything as it was. processFileName is
// filled in while empty; pass the host's name (computed outside the guard).
void applySettings(LoggerState& state, const std::string& folder, int32_t level, SizeLimitSet sizeLimit,
                   const std::string& hostProcessName);

}  // namespace velq
