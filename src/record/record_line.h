// The record line every formatted entry point writes, built by pure functions from the values
// passed in, so that the clock and the identifiers are data.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text_buffer.h"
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
};

// Lower-case hex digits, as the status field and byte dumps write them.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// "notice", "trace " or "error!".
std::string_view levelName(int32_t level);

// The record line in three steps, for a writer that formats the message in place: everything
// before the message, the message of a printf-style call with CR and LF
// removed (false when the format cannot be applied), and the closing bracket with the line feed
// when withLineFeed (the file form; the broker service is handed the line without it).
// A message that outgrows the line's room is given room for the tail too, so that one long
// message is copied once into a line of about its size.
using LineBuffer = TextBuffer<2048>;
inline constexpr std::size_t kRecordTailBytes = 2;  // "]\n"
void appendRecordHead(LineBuffer& line, const RecordFields& fields);
bool appendMessage(LineBuffer& line, const char* format, va_list args);
void appendRecordTail(LineBuffer& line, bool withLineFeed);

// What a record line says of the process that wrote it: its "pid(<name>:<pid>)" field.
struct RecordWriter {
    std::string_view processName;
    int64_t processId;
};
// False when line has no such field.
bool readRecordWriter(std::string_view line, RecordWriter& out);

// Removes every CR and LF of the length bytes at text, in place; returns the length left.
std::size_t removeLineBreaks(char* text, std::size_t length);

// The source file as the record shows it: the part after its last separator.
std::string_view sourceFileName(const char* sourceFile);

}  // namespace velq
