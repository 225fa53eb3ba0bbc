#include "record/record_line.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

namespace velq {
namespace {

void appendDecimal(std::string& out, long long value) {
    char buf[24];
    auto result = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, result.ptr);
}

// "%0*d" for the non-negative fields of a timestamp, without a trip through printf.
void appendPadded(std::string& out, int value, int width) {
    if (value < 0) {
        char buf[16];
        int n = std::snprintf(buf, sizeof buf, "%0*d", width, value);
        out.append(buf, static_cast<std::size_t>(n));
        return;
    }
    char digits[12];
    int n = 0;
    do digits[n++] = static_cast<char>('0' + value % 10);
    while ((value /= 10) != 0);
    for (int pad = width - n; pad > 0; --pad) out += '0';
    while (n > 0) out += digits[--n];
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
    auto message = platform::formatText(format, args);
    if (message) removeLineBreaks(*message);
    return message;
}

void removeLineBreaks(std::string& text) {
    // Most messages hold neither: two vectorised searches say so without touching each byte.
    const void* cr = std::memchr(text.data(), '\r', text.size());
    const void* lf = std::memchr(text.data(), '\n', text.size());
    if (!cr && !lf) return;
    auto first = text.begin() + std::min(cr ? static_cast<const char*>(cr) - text.data() : text.size(),
                                         lf ? static_cast<const char*>(lf) - text.data() : text.size());
    text.erase(std::remove_if(first, text.end(), [](char c) { return c == '\r' || c == '\n'; }), text.end());
}

std::string_view sourceFileName(const char* sourceFile) {
    std::string_view path = sourceFile ? sourceFile : "";
    std::size_t sep = path.rfind(platform::kPathSeparator);
    return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

}  // namespace velq
