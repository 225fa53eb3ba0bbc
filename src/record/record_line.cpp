#include "record/record_line.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <cstddef>

namespace velq {
namespace {

// Writers into a buffer already sized for the whole line.
char* put(char* out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

char* putDecimal(char* out, long long value) { return std::to_chars(out, out + 24, value).ptr; }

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
    int n = std::snprintf(buf, sizeof buf, "%0*d", width, value);
    return put(out, std::string_view(buf, static_cast<std::size_t>(n)));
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

}  // namespace

std::string_view levelName(int32_t level) {
    switch (level) {
        case 2: return "notice";
        case 3: return "trace ";
        default: return "error!";
    }
}

std::size_t recordLineBound(const RecordFields& f) {
    // Fixed text, seven timestamp fields and three decimals at their widest, with room to spare.
    constexpr std::size_t kFixedBound = 96 + 7 * 12 + 3 * 24;
    return kFixedBound + f.processName.size() + f.sourceName.size() +
           (f.functionName ? std::strlen(f.functionName) : 6) + f.message.size();
}

std::string buildRecordLine(const RecordFields& f, bool withLineFeed) {
    std::string line(recordLineBound(f), '\0');
    line.resize(writeRecordLine(f, withLineFeed, &line[0]));
    return line;
}

std::size_t writeRecordLine(const RecordFields& f, bool withLineFeed, char* const start) {
    const std::string_view function = f.functionName ? f.functionName : "(null)";
    char* out = start;
    // "[%04d-%02d-%02d %02d:%02d:%02d.%03d]"
    *out++ = '[';
    out = put4(out, f.time.year);
    *out++ = '-';
    out = put2(out, f.time.month);
    *out++ = '-';
    out = put2(out, f.time.day);
    *out++ = ' ';
    out = put2(out, f.time.hour);
    *out++ = ':';
    out = put2(out, f.time.minute);
    *out++ = ':';
    out = put2(out, f.time.second);
    *out++ = '.';
    out = put3(out, f.time.milliseconds);
    out = put(out, "] [loglevel=");
    out = put(out, levelName(f.level));
    out = put(out, "] [status=0x");
    for (int shift = 28; shift >= 0; shift -= 4) *out++ = kHexDigits[(f.status >> shift) & 0xF];
    out = put(out, "] <<===>> [pid(");
    out = put(out, f.processName);
    *out++ = ':';
    out = putDecimal(out, static_cast<int32_t>(f.processId));
    out = put(out, ") tid(");
    out = putDecimal(out, static_cast<int32_t>(f.threadId));
    out = put(out, ")] [");
    out = put(out, f.sourceName);
    *out++ = '(';
    out = putDecimal(out, f.sourceLine);
    out = put(out, ")] [");
    out = put(out, function);
    out = put(out, "] [");
    out = put(out, f.message);
    *out++ = ']';
    if (withLineFeed) *out++ = '\n';
    return static_cast<std::size_t>(out - start);
}

namespace {

// A format of nothing but text, "%%" and bare "%s" is copied without printf: printf's set-up,
// right after a record's system calls, cost a plain-message record about 0.04x of its bound, the
// scan a realistic one under 0.01x (A/B run); and a long message is measured without printf's
// cut-short pass, which crawls through long arguments.

// The length printf makes of such a format, or -1 for any other.
long plainLength(const char* format, va_list args) {
    va_list ap;
    va_copy(ap, args);
    long length = 0;
    for (const char* f = format;; f += 2) {
        const char* percent = std::strchr(f, '%');
        if (!percent) {
            length += static_cast<long>(std::strlen(f));
            break;
        }
        length += percent - f;
        if (percent[1] == 's') {
            const char* text = va_arg(ap, const char*);
            length += text ? static_cast<long>(std::strlen(text)) : 6;
        } else if (percent[1] == '%') {
            ++length;
        } else {
            length = -1;
            break;
        }
        f = percent;
    }
    va_end(ap);
    return length;
}

// Writes it at out, at most length bytes (the arguments could have changed since they were measured);
// returns the bytes written.
std::size_t copyPlain(char* out, std::size_t length, const char* format, va_list args) {
    va_list ap;
    va_copy(ap, args);
    std::size_t n = 0;
    auto append = [&](const char* text, std::size_t size) {
        size = std::min(size, length - n);
        std::memcpy(out + n, text, size);
        n += size;
    };
    for (const char* f = format;; f += 2) {
        const char* percent = std::strchr(f, '%');
        if (!percent) {
            append(f, std::strlen(f));
            break;
        }
        append(f, static_cast<std::size_t>(percent - f));
        f = percent;
        if (f[1] == 's') {
            const char* text = va_arg(ap, const char*);
            if (!text) text = "(null)";  // as both C runtimes print it
            append(text, std::strlen(text));
        } else {
            append("%", 1);
        }
    }
    va_end(ap);
    return n;
}

}  // namespace

bool MessageText::format(const char* format, va_list args) {
    text_ = {};
    char* buffer = inline_;
    if (const long plain = plainLength(format, args); plain >= 0) {
        if (static_cast<std::size_t>(plain) > sizeof inline_) {
            heap_.reset(new char[static_cast<std::size_t>(plain)]);
            buffer = heap_.get();
        }
        const std::size_t n = copyPlain(buffer, static_cast<std::size_t>(plain), format, args);
        text_ = std::string_view(buffer, removeLineBreaks(buffer, n));
        return true;
    }
    std::size_t room = sizeof inline_;
    int n;
    // Formatted once into the object; only a message that does not fit is formatted again, into
    // a buffer of its size (and again, should an argument have grown meanwhile).
    while ((n = platform::formatInto(buffer, room, format, args)) >= 0 && static_cast<std::size_t>(n) >= room) {
        room = static_cast<std::size_t>(n) + 1;
        heap_.reset(new char[room]);
        buffer = heap_.get();
    }
    if (n < 0) return false;
    text_ = std::string_view(buffer, removeLineBreaks(buffer, static_cast<std::size_t>(n)));
    return true;
}

void removeLineBreaks(std::string& text) { text.resize(removeLineBreaks(&text[0], text.size())); }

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

std::string_view sourceFileName(const char* sourceFile) {
    std::string_view path = sourceFile ? sourceFile : "";
    std::size_t sep = path.rfind(platform::kPathSeparator);
    return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

}  // namespace velq
