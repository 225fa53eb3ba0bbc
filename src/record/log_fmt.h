// logFmt: one formatted record from a call into the process-wide log folder.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "record/log_file.h"

namespace velq {

struct LoggerState;

inline constexpr uint32_t kRefreshIntervalMs = 5000;

// Room inside a call for a log folder (two profile values) copied out of the shared settings.
inline constexpr std::size_t kFolderRoom = 576;

struct CallSite {
    const char* logName;
    const char* sourceFile;
    int32_t sourceLine;
    const char* functionName;
    int32_t level;
    uint32_t status;
};

// True when more than the refresh interval has passed since lastTick, across the tick's wrap.
inline bool refreshDue(uint32_t now, uint32_t lastTick) { return uint32_t(now - lastTick) > kRefreshIntervalMs; }

void logFmtV(LoggerState& state, const CallSite& site, const char* format, va_list args);
void logFmt(LoggerState& state, const CallSite& site, const char* format, ...);

// The last steps every formatted record shares: the message formatted, the record line built
// and appended to folder's file of the call's logName (a full file moved aside first). When the
// file refuses the process, returns the line without its line feed, for the broker service;
// otherwise nothing.
std::string writeRecord(std::string_view folder, SizeLimit limit, const CallSite& site,
                        std::string_view processFileName, const char* format, va_list args);

}  // namespace velq
