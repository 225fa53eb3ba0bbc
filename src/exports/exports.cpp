// The exported C entry points: each one enters its subsystem with the process's state and
// keeps every exception, an allocation failure included, from crossing into the caller.
#include "velqlog.h"

#include <cstdarg>

#include "auxiliary/auxiliary.h"
#include "broker/broker_client.h"
#include "core/settings.h"
#include "exports/logger_state.h"
#include "perapp/log_fmt_ex.h"
#include "platform/platform.h"
#include "platform/thread_unwind.h"
#include "record/log_fmt.h"

using velq::CallSite;

namespace {

// The one state of this process. It is never destroyed: threads that still log while the process
// exits must not find its strings freed.
velq::LoggerState& processState() { return velq::platform::processWide<velq::LoggerState>(); }

// A fork child has only the forking thread: the state's guards are taken before the fork, so that
// none is left held by a thread the child does not have. Each is held only for copies and stores
// and takes no other lock meanwhile, so their order against the other layers' is free. The
// objects made on first use are asked for first: one another thread is still making is then
// finished before the fork, not left half-made in the child.
void holdForFork() {
    velq::processName();
    velq::LoggerState& state = processState();
    state.perApp.guard.lock();
    state.core.guard.lock();
}
void releaseAfterFork() {
    velq::LoggerState& state = processState();
    state.core.guard.unlock();
    state.perApp.guard.unlock();
}
const bool g_forkHandlers = (velq::platform::onFork(holdForFork, releaseAfterFork, releaseAfterFork), true);

// One call of the host's: not cancelled half-way (a cancel acts at the thread's next cancellation
// point after it), so that no line is cut, the lock is let go and no cache is left half-changed.
// The system's unwinding of a thread is never swallowed, should one start in here after all.
template <typename Body>
void entered(Body&& body) {
    const velq::platform::CancelGuard notCancelled;
    try {
        body();
    } catch (const velq::platform::ThreadUnwind&) {
        throw;
    } catch (...) {
    }
}

}  // namespace

extern "C" {

int logInit(void* /*context*/, const char* appName) {
    entered([&] { velq::initialise(processState(), appName); });
    return 0;
}

void logTermainal(void) {
    entered([] {
        velq::finishBrokerHandOffs();
        velq::terminate(processState());
    });
}

void logFmt(const char* logName, const char* sourceFile, int sourceLine, const char* functionName,
            int level, unsigned int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    entered([&] {
        velq::logFmtV(processState(), CallSite{logName, sourceFile, sourceLine, functionName, level, status},
                      format, args);
    });
    va_end(args);
}

void logFmtEx(const char* appName, const char* logName, const char* sourceFile, int sourceLine,
              const char* functionName, int level, unsigned int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    entered([&] {
        velq::logFmtExV(processState(), appName,
                        CallSite{logName, sourceFile, sourceLine, functionName, level, status}, format, args);
    });
    va_end(args);
}

void logOneItem(const char* appName, const char* logName, const char* text) {
    entered([&] { velq::logOneItem(processState(), appName, logName, text); });
}

void logStringArray(const char* logName, const char* sourceFile, int sourceLine, const char* functionName,
                    const char* caption, const std::vector<std::string>& items) {
    entered([&] {
        velq::logStringArray(processState(), CallSite{logName, sourceFile, sourceLine, functionName, 0, 0},
                             caption, items);
    });
}

void logVectoruchar(const char* logName, const char* sourceFile, int sourceLine, const char* functionName,
                    const char* caption, const unsigned char* data, int count) {
    entered([&] {
        velq::logVectoruchar(processState(), CallSite{logName, sourceFile, sourceLine, functionName, 0, 0},
                             caption, data, count);
    });
}

void logTradeInfo(const char* text) {
    entered([&] { velq::logTradeInfo(processState(), text); });
}

}  // extern "C"
