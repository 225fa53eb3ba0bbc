#include "core/logger_state.h"

#include "core/settings.h"
#include "record/log_file.h"

namespace velq {

LoggerState::LoggerState() = default;
LoggerState::~LoggerState() = default;

LoggerState& processState() { return platform::processWide<LoggerState>(); }

namespace {
// A fork child has only the forking thread: the process's guards are taken before the fork, so
// that none is left held by a thread the child does not have. Each is held only for copies and
// stores and takes no other lock meanwhile, so their order against the other layers' is free.
// The objects made on first use are asked for first: one another thread is still making is
// then finished before the fork, not left half-made in the child.
void holdForFork() {
    processName();
    LoggerState& state = processState();
    state.appGuard.lock();
    state.guard.lock();
}
void releaseAfterFork() {
    LoggerState& state = processState();
    state.guard.unlock();
    state.appGuard.unlock();
}
const bool g_forkHandlers = (platform::onFork(holdForFork, releaseAfterFork, releaseAfterFork), true);
}  // namespace

std::string processLockName(const std::string& appName) { return "Global\\" + appName + "ProcLocker"; }

void initialise(LoggerState& state, const char* appName) {
    std::string name = appName ? appName : "";
    {
        std::lock_guard<std::mutex> hold(state.guard);
        state.appName = name;
        if (state.lockHandle) return;
    }
    auto lock = platform::openNamedLock(processLockName(name));
    std::lock_guard<std::mutex> hold(state.guard);
    if (!state.lockHandle) state.lockHandle = std::move(lock);  // another thread may have won
}

void terminate(LoggerState& state) {
    std::shared_ptr<platform::NamedLock> closing;
    std::lock_guard<std::mutex> hold(state.guard);
    closing.swap(state.lockHandle);
}

ProcessLockGuard::ProcessLockGuard(LoggerState& state) {
    {
        std::lock_guard<std::mutex> hold(state.guard);
        lock_ = state.lockHandle;
    }
    if (lock_) result_ = platform::waitFor(*lock_, kLockWaitMs);
}

ProcessLockGuard::~ProcessLockGuard() {
    // A thread that timed out does not own the lock: its release would be refused anyway.
    if (lock_ && (result_ == platform::WaitResult::Acquired || result_ == platform::WaitResult::Abandoned))
        platform::release(*lock_);
}

void applySettings(LoggerState& state, const std::string& folder, int32_t level, SizeLimitSet sizeLimit,
                   const std::string& hostProcessName) {
    if (folder.empty()) return;
    forgetUsedUpArchives();  // what another account took may be free again
    std::lock_guard<std::mutex> hold(state.guard);
    state.logFolder = folder;
    char last = folder.back();
    if (last != '\\' && last != '/') state.logFolder += platform::kPathSeparator;
    state.maxFileSize = sizeLimit.heldTo(state.maxFileSize);
    state.configuredLevel = level;
    if (state.processFileName.empty()) state.processFileName = hostProcessName;
}

}  // namespace velq
