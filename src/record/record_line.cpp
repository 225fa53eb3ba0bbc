#include "record/record_line.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <vector>

namespace velq {
namespace {

void appendDecimal(std::string& out, long long value) {
    char buf[24];
    auto result = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, result.ptr);
}

void appendPadded(std::string& out, int value, int width) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%0*d", width, value);
    out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

const char* levelName(int32_t level) {
    switch (level) {
        case 2: return "notice";
        case 3: return "trace ";
        default: return "error!";
    }
}

std::string buildRecordLine(const RecordFields& f, bool withLineFeed) {
    const char* function = f.functionName ? f.functionName : "(null)";
    std::string line;
    line.reserve(120 + f.processName.size() + f.sourceName.size() + f.message.size() +
                 std::char_traits<char>::length(function));
    // "[%04d-%02d-%02d %02d:%02d:%02d.%03d]"
    line += '[';
    appendPadded(line, f.time.year, 4);
    line += '-';
    appendPadded(line, f.time.month, 2);
    line += '-';
    appendPadded(line, f.time.day, 2);
    line += ' ';
    appendPadded(line, f.time.hour, 2);
    line += ':';
    appendPadded(line, f.time.minute, 2);
    line += ':';
    appendPadded(line, f.time.second, 2);
    line += '.';
    appendPadded(line, f.time.milliseconds, 3);
    line += "] [loglevel=";
    line += levelName(f.level);
    line += "] [status=0x";
    static const char kHex[] = "0123456789abcdef";
    for (int shift = 28; shift >= 0; shift -= 4) line += kHex[(f.status >> shift) & 0xF];
    line += "] <<===>> [pid(";
    line += f.processName;
    line += ':';
    appendDecimal(line, static_cast<int32_t>(f.processId));
    line += ") tid(";
    appendDecimal(line, static_cast<int32_t>(f.threadId));
    line += ")] [";
    line += f.sourceName;
    line += '(';
    appendDecimal(line, f.sourceLine);
    line += ")] [";
    line += function;
    line += "] [";
    line += f.message;
    line += ']';
    if (withLineFeed) line += '\n';
    return line;
}

std::optional<std::string> formatMessage(const char* format, va_list args) {
    // Most messages fit a small buffer: measuring and formatting are then one pass.
    char small[1024];
    va_list first;
    va_copy(first, args);
    int n = std::vsnprintf(small, sizeof small, format, first);
    va_end(first);
    if (n < 0) return std::nullopt;
    std::string message;
    if (static_cast<std::size_t>(n) < sizeof small) {
        message.assign(small, static_cast<std::size_t>(n));
    } else {
        message.resize(static_cast<std::size_t>(n));
        va_list second;
        va_copy(second, args);
        std::vsnprintf(&message[0], static_cast<std::size_t>(n) + 1, format, second);
        va_end(second);
    }
    removeLineBreaks(message);
    return message;
}

void removeLineBreaks(std::string& text) {
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }),
               text.end());
}

std::string_view sourceFileName(const char* sourceFile) {
    std::string_view path = sourceFile ? sourceFile : "";
    std::size_t sep = path.rfind(platform::kPathSeparator);
    return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

}  // namespace velq
