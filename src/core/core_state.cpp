#include "core/core_state.h"

namespace velq {

std::string processLockName(const std::string& appName) { return "Global\\" + appName + "ProcLocker"; }

void initialise(CoreState& state, const char* appName) {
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

void terminate(CoreState& state) {
    std::shared_ptr<platform::NamedLock> closing;
    std::lock_guard<std::mutex> hold(state.guard);
    closing.swap(state.lockHandle);
}

ProcessLockGuard::ProcessLockGuard(CoreState& state) {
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

}  // namespace velq
