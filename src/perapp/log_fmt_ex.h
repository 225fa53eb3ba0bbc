// logFmtEx: one formatted record into the folder of the application named by the call.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/call_site.h"

namespace velq {

struct LoggerState;

struct AppSettings {
    std::string folder;
    int32_t level = 0;
    uint64_t sizeLimit = 0;
    uint32_t archivesKept = 0;
};

// The settings of appName: read from the configuration when the shared interval has passed, or
// when the application has never been served; otherwise copied from the cache. An empty folder
// when there are none: the file could not be read, and none were in force for it.
AppSettings appSettings(LoggerState& state, std::string_view appName);

void logFmtExV(LoggerState& state, const char* appName, const CallSite& site, const char* format,
               va_list args);

}  // namespace velq
