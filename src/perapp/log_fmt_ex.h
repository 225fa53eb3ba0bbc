// logFmtEx: one formatted record into the folder of the application named by the call.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string_view>

#include "core/inline_text.h"
#include "record/log_fmt.h"

namespace velq {

struct LoggerState;

struct AppSettings {
    InlineText<kFolderRoom> folder;
    int32_t level = 0;
    int32_t sizeLimit = 0;
};

// The settings of appName into out: read from the configuration when the shared interval has
// passed, or when the application has never been served; otherwise copied from the cache.
void appSettings(LoggerState& state, std::string_view appName, AppSettings& out);

void logFmtExV(LoggerState& state, const char* appName, const CallSite& site, const char* format,
               va_list args);

}  // namespace velq
