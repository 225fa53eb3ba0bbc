#include "record/record_line.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <cstddef>

namespace velq {
namespace {

constexpr std::string_view kWriterField = "] <<===>> [pid(";
constexpr std::string_view kThreadField = ") tid(";

// The widest a field of the timestamp prints: an int in full, with its sign.
constexpr std::size_t kWidestInt = 11;

char* putPair(char* out, int value) {
    static const char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    std::memcpy(out, kPairs + 2 * value, 2);
    return out + 2;
}

// "%0*d" through printf, for a field outside the range its width holds.
char* putWide(char* out, int value, int width) {
    char buf[16];
    const int n = std::snprintf(buf, sizeof buf, "%0*d", width, value);
    std::memcpy(out, buf, static_cast<std::size_t>(n));
    return out + n;
}

// "%02d", "%03d" and "%04d" for the fields of a timestamp.
char* put2(char* out, int value) { return value >= 0 && value < 100 ? putPair(out, value) : putWide(out, value, 2); }

char* put3(char* out, int value) {
    if (value < 0 || value >= 1000) return putWide(out, value, 3);
    *out++ = static_cast<char>('0' + value / 100);
    return putPair(out, value % 100);
}

char* put4(char* out, int value) {
    if (value < 0 || value >= 10000) return putWide(out, value, 4);
    return putPair(putPair(out, value / 100), value % 100);
}

char* putDecimal(char* out, int32_t value) { return std::to_chars(out, out + kWidestInt, value).ptr; }

char* putText(char* out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

// "[%04d-%02d-%02d %02d:%02d:%02d.%03d"
char* putTimestamp(char* out, const platform::LocalTime& t) {
    *out++ = '[';
    out = put4(out, t.year);
    *out++ = '-';
    out = put2(out, t.month);
    *out++ = '-';
    out = put2(out, t.day);
    *out++ = ' ';
    out = put2(out, t.hour);
    *out++ = ':';
    out = put2(out, t.minute);
    *out++ = ':';
    out = put2(out, t.second);
    *out++ = '.';
    return put3(out, t.milliseconds);
}

// The bytes of a plain format from f on with the arguments ap holds for it, as appendPlain copies
// them (as far as the first conversion of another kind).
std::size_t plainLength(const char* f, va_list ap) {
    std::size_t length = 0;
    for (;; f += 2) {
        const char* percent = std::strchr(f, '%');
        if (!percent) return length + std::strlen(f);
        length += static_cast<std::size_t>(percent - f);
        if (percent[1] == 's') {
            const char* text = va_arg(ap, const char*);
            length += text ? std::strlen(text) : 6;
        } else if (percent[1] == '%') {
            length += 1;
        } else {
            return length;
        }
        f = percent;
    }
}

// A format of nothing but text, "%%" and bare "%s" is copied without printf, in one pass over it:
// a long message is then never measured by printf's cut-short pass, which crawls through long
// arguments. Returns false, having appended nothing, at the first other conversion.
bool appendPlain(LineBuffer& line, const char* format, va_list args) {
    const std::size_t start = line.size();
    va_list ap;
    va_copy(ap, args);
    bool plain = true;
    bool measured = false;
    // Room for the rest is made once, at the first text that does not fit: one long message is
    // then copied once into a buffer of its size, never grown step by step.
    auto put = [&](std::string_view text, const char* restOfFormat, va_list* restOfArgs) {
        if (!measured && text.size() > line.spare()) {
            measured = true;
            std::size_t rest = 0;
            if (restOfFormat) {
                va_list more;
                va_copy(more, *restOfArgs);
                rest = plainLength(restOfFormat, more);
                va_end(more);
            }
            line.tail(text.size() + rest + kRecordTailBytes);
        }
        line.append(text);
    };
    for (const char* f = format;; f += 2) {
        const char* percent = std::strchr(f, '%');
        if (!percent) {
            put(f, nullptr, nullptr);
            break;
        }
        put(std::string_view(f, static_cast<std::size_t>(percent - f)), percent, &ap);
        f = percent;
        if (f[1] == 's') {
            const char* text = va_arg(ap, const char*);
            put(text ? text : "(null)", f + 2, &ap);  // as both C runtimes print it
        } else if (f[1] == '%') {
            line.push('%');
        } else {
            plain = false;  // printf's: what was copied goes again
            line.cut(start);
            break;
        }
    }
    va_end(ap);
    return plain;
}

}  // namespace

std::string_view levelName(int32_t level) {
    switch (level) {
        case 2: return "notice";
        case 3: return "trace ";
        default: return "error!";
    }
}

void appendRecordHead(LineBuffer& line, const RecordFields& f) {
    constexpr std::string_view kLevelField = "] [loglevel=", kStatusField = "] [status=0x", kSourceField = ")] [";
    const std::string_view function = f.functionName ? f.functionName : "(null)";
    // Written in one go into room reserved for the longest head these fields can make.
    const std::size_t longest = 1 + 7 * (kWidestInt + 1) + kLevelField.size() + 6 + kStatusField.size() + 8 +
                                kWriterField.size() + f.processName.size() + 1 + kWidestInt + kThreadField.size() +
                                kWidestInt + kSourceField.size() + f.sourceName.size() + 1 + kWidestInt +
                                kSourceField.size() + function.size() + 3;
    char* const start = line.tail(longest);
    char* out = putTimestamp(start, f.time);
    out = putText(putText(out, kLevelField), levelName(f.level));
    out = putText(out, kStatusField);
    for (int i = 0; i < 8; ++i) *out++ = kHexDigits[(f.status >> (28 - 4 * i)) & 0xF];
    out = putText(putText(out, kWriterField), f.processName);
    *out++ = ':';
    out = putDecimal(out, static_cast<int32_t>(f.processId));
    out = putText(out, kThreadField);
    out = putDecimal(out, static_cast<int32_t>(f.threadId));
    out = putText(putText(out, kSourceField), f.sourceName);
    *out++ = '(';
    out = putDecimal(out, f.sourceLine);
    out = putText(putText(out, kSourceField), function);
    out = putText(out, "] [");
    line.commit(static_cast<std::size_t>(out - start));
}

bool appendMessage(LineBuffer& line, const char* format, va_list args) {
    const std::size_t start = line.size();
    if (!appendPlain(line, format, args)) {
        // Formatted once in place; only a message that does not fit is formatted again, with
        // room for it (and again, should an argument have grown meanwhile).
        int n;
        while ((n = platform::formatInto(line.tail(0), line.spare(), format, args)) >= 0 &&
               static_cast<std::size_t>(n) >= line.spare())
            line.tail(static_cast<std::size_t>(n) + 1 + kRecordTailBytes);
        if (n < 0) return false;
        line.commit(static_cast<std::size_t>(n));
    }
    line.cut(start + removeLineBreaks(line.data() + start, line.size() - start));
    return true;
}

void appendRecordTail(LineBuffer& line, bool withLineFeed) {
    line.push(']');
    if (withLineFeed) line.push('\n');
}

bool readRecordWriter(std::string_view line, RecordWriter& out) {
    const std::size_t field = line.find(kWriterField);
    if (field == std::string_view::npos) return false;
    const std::size_t start = field + kWriterField.size();
    const std::size_t end = line.find(kThreadField, start);
    if (end == std::string_view::npos) return false;
    // The name may hold a colon; the pid is what follows the last one.
    const std::size_t colon = line.rfind(':', end);
    if (colon == std::string_view::npos || colon < start) return false;
    std::string_view digits = line.substr(colon + 1, end - colon - 1);
    const bool negative = !digits.empty() && digits[0] == '-';
    if (negative) digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 10) return false;
    int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    out.processName = line.substr(start, colon - start);
    out.processId = negative ? -value : value;
    return true;
}

std::size_t removeLineBreaks(char* text, std::size_t length) {
    // Most messages hold neither: two vectorised searches say so without touching each byte.
    const void* cr = std::memchr(text, '\r', length);
    const void* lf = std::memchr(text, '\n', length);
    if (!cr && !lf) return length;
    auto offset = [&](const void* hit) { return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text) : length; };
    char* first = text + std::min<std::size_t>(offset(cr), offset(lf));
    return static_cast<std::size_t>(
        std::remove_if(first, text + length, [](char c) { return c == '\r' || c == '\n'; }) - text);
}

std::string_view sourceFileName(const char* sourceFile) { return platform::nameOf(sourceFile ? sourceFile : ""); }

}  // namespace velq
