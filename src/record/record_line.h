// The record line every formatted entry point writes, built by pure functions from the values
// passed in, so that the clock and the identifiers are data.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace velq {

struct RecordFields {
    platform::LocalTime time;
    int32_t level;
    uint32_t status;
    std::string_view processName;
    uint32_t processId;
    uint32_t threadId;
    std::string_view sourceName;  // already cut to the part after the last separator
    int32_t sourceLine;
    const char* functionName;     // may be null
    std::string_view message;     // already free of CR and LF
};

// "notice", "trace " or "error!".
const char* levelName(int32_t level);

// The record line, with its line feed when withLineFeed (the file form) and without it for
// the broker service.
std::string buildRecordLine(const RecordFields& fields, bool withLineFeed);

// The message of a printf-style call, CR and LF then removed. Nothing when the format cannot be
// applied.
std::optional<std::string> formatMessage(const char* format, va_list args);

// Removes every CR, then every LF.
void removeLineBreaks(std::string& text);

// The source file as the record shows it: the part after its last separator.
std::string_view sourceFileName(const char* sourceFile);

}  // namespace velq
