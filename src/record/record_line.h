// The record line every formatted entry point writes, built by pure functions from the values
// passed in, so that the clock and the identifiers are data.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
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

// Lower-case hex digits, as the status field and byte dumps write them.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// "notice", "trace " or "error!".
std::string_view levelName(int32_t level);

// The record line, with its line feed when withLineFeed (the file form) and without it for
// the broker service.
std::string buildRecordLine(const RecordFields& fields, bool withLineFeed);
// The same line written at out, which has room for recordLineBound(fields) bytes; returns its
// length. For callers that keep the line in a buffer of their own.
std::size_t recordLineBound(const RecordFields& fields);
std::size_t writeRecordLine(const RecordFields& fields, bool withLineFeed, char* out);

// The message of a printf-style call, CR and LF then removed. A short message stays inside the
// object, so that a typical record allocates nothing for it.
class MessageText {
public:
    MessageText() = default;
    MessageText(const MessageText&) = delete;
    MessageText& operator=(const MessageText&) = delete;

    // False when the format cannot be applied.
    bool format(const char* format, va_list args);
    std::string_view text() const { return text_; }

private:
    char inline_[1024];
    std::unique_ptr<char[]> heap_;  // a message too long for inline_; not zeroed first
    std::string_view text_;
};

// Removes every CR, then every LF.
void removeLineBreaks(std::string& text);
// The same, in place, for length bytes at text; returns the length left.
std::size_t removeLineBreaks(char* text, std::size_t length);

// The source file as the record shows it: the part after its last separator.
std::string_view sourceFileName(const char* sourceFile);

}  // namespace velq
