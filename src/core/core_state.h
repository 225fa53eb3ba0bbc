// The core's own state: the application's name, the system-wide lock that orders its writers, the
// configuration file's path and the process's file name. The layers above keep their states
// beside this one (exports/logger_state.h composes them).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/call_site.h"
#include "platform/platform.h"

namespace velq {

// Settings are read from the configuration again once this much time has passed.
inline constexpr uint32_t kRefreshIntervalMs = 5000;

// True when more than the refresh interval has passed since lastTick, across the tick's wrap.
inline bool refreshDue(uint32_t now, uint32_t lastTick) { return uint32_t(now - lastTick) > kRefreshIntervalMs; }

struct CoreState {
    // Guards every field below against the other threads of this process, and the fields the
    // record and auxiliary states keep beside them (which say so): a record copies what it needs
    // of them all in one hold. It is held only for copies and stores: never while waiting for the
    // process lock, never around file I/O.
    std::mutex guard;

    std::string appName;
    std::shared_ptr<platform::NamedLock> lockHandle;
    std::string configPath;  // computed once (configFilePath), never changed after
    std::string processFileName;  // filled in by logFmt's refresh while empty
};

inline constexpr uint32_t kLockWaitMs = 20;

// Name of the system-wide lock of an application.
std::string processLockName(const std::string& appName);

// logInit: records the application's name and obtains the lock once.
void initialise(CoreState& state, const char* appName);
// logTermainal: lets go of the lock; every setting stays.
void terminate(CoreState& state);

// Holds the process lock, waited for at most 20 ms, for one call. The lock it waited on is kept
// alive and released at the end, even if logTermainal closes the state's handle meanwhile.
class ProcessLockGuard {
public:
    explicit ProcessLockGuard(CoreState& state);
    ~ProcessLockGuard();
    ProcessLockGuard(const ProcessLockGuard&) = delete;
    ProcessLockGuard& operator=(const ProcessLockGuard&) = delete;

private:
    std::shared_ptr<platform::NamedLock> lock_;
    platform::WaitResult result_ = platform::WaitResult::Failed;
};

}  // namespace velq
