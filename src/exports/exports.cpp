// The exported C entry points: each one enters its subsystem with the process's state and
// keeps every exception, an allocation failure included, from crossing into the caller.
#include "velqlog.h"

#include <cstdarg>

#include "auxiliary/auxiliary.h"
#include "broker/broker_client.h"
#include "core/logger_state.h"
#include "perapp/log_fmt_ex.h"
#include "record/log_fmt.h"

using velq::CallSite;
using velq::processState;

extern "C" {

int logInit(void* /*context*/, const char* appName) {
    try {
        velq::initialise(processState(), appName);
    } catch (...) {
    }
    return 0;
}

void logTermainal(void) {
    try {
        velq::finishBrokerHandOffs();
        velq::terminate(processState());
    } catch (...) {
    }
}

void logFmt(const char* logName, const char* sourceFile, int sourceLine, const char* functionName,
            int level, unsigned int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    try {
        velq::logFmtV(processState(), CallSite{logName, sourceFile, sourceLine, functionName, level, status},
                      format, args);
    } catch (...) {
    }
    va_end(args);
}

void logFmtEx(const char* appName, const char* logName, const char* sourceFile, int sourceLine,
              const char* functionName, int level, unsigned int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    try {
        velq::logFmtExV(processState(), appName,
                        CallSite{logName, sourceFile, sourceLine, functionName, level, status}, format, args);
    } catch (...) {
    }
    va_end(args);
}

void logOneItem(const char* appName, const char* logName, const char* text) {
    try {
        velq::logOneItem(processState(), appName, logName, text);
    } catch (...) {
    }
}

void logStringArray(const char* logName, const char* sourceFile, int sourceLine, const char* functionName,
                    const char* caption, const std::vector<std::string>& items) {
    try {
        velq::logStringArray(processState(), CallSite{logName, sourceFile, sourceLine, functionName, 0, 0},
                             caption, items);
    } catch (...) {
    }
}

void logVectoruchar(const char* logName, const char* sourceFile, int sourceLine, const char* functionName,
                    const char* caption, const unsigned char* data, int count) {
    try {
        velq::logVectoruchar(processState(), CallSite{logName, sourceFile, sourceLine, functionName, 0, 0},
                             caption, data, count);
    } catch (...) {
    }
}

void logTradeInfo(const char* text) {
    try {
        velq::logTradeInfo(processState(), text);
    } catch (...) {
    }
}

}  // extern "C"
