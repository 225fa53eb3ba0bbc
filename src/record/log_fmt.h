// logFmt: one formatted record from a call into the process-wide log folder.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

#include "core/call_site.h"
#include "record/log_file.h"

namespace velq {

struct LoggerState;

void logFmtV(LoggerState& state, const CallSite& site, const char* format, va_list args);
void logFmt(LoggerState& state, const CallSite& site, const char* format, ...);

// The last steps every formatted record shares: the message formatted, the record line built
// and appended to folder's file of the call's logName (a full file moved aside first). When the
// file refuses the process, returns the line without its line feed, for the broker service;
// otherwise nothing.
std::string writeRecord(std::string_view folder, SizeLimit limit, const CallSite& site,
                        std::string_view processFileName, const char* format, va_list args);

}  // namespace velq
