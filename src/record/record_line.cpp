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
[[gnu::noinline, gnu::cold]] char* putWide(char* out, int value, int width) {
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
    static const char kHex[] = "0123456789abcdef";
    for (int shift = 28; shift >= 0; shift -= 4) *out++ = kHex[(f.status >> shift) & 0xF];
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

struct FormatShape {
    std::optional<std::size_t> bound;
    bool plain;  // nothing but text, "%%" and bare "%s"
    // The lengths of the first strings, so that copying them does not measure them again.
    static constexpr int kKnownStrings = 4;
    std::size_t stringLengths[kKnownStrings];
    int knownStrings = 0;
};

FormatShape shapeOf(const char* format, va_list args) {
    // Beyond this the message is formatted by growing a buffer: a bound that large is not worth
    // reserving up front.
    constexpr std::size_t kLargest = std::size_t{1} << 20;
    FormatShape shape{};
    va_list ap;
    va_copy(ap, args);
    std::size_t total = 0;
    bool known = true;
    bool plain = true;
    auto digitsAt = [](const char*& p) {
        std::size_t n = 0;
        while (*p >= '0' && *p <= '9' && n <= kLargest) n = n * 10 + static_cast<std::size_t>(*p++ - '0');
        return n;
    };
    for (const char* p = format; known && *p && total <= kLargest; ++p) {
        if (*p != '%') {
            ++total;
            continue;
        }
        ++p;
        plain = plain && (*p == 's' || *p == '%');
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') ++p;
        std::size_t width = 0;
        if (*p == '*') {
            long long w = va_arg(ap, int);
            width = static_cast<std::size_t>(w < 0 ? -w : w);
            ++p;
        } else {
            width = digitsAt(p);
        }
        long long precision = -1;
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                precision = va_arg(ap, int);
                ++p;
            } else {
                precision = static_cast<long long>(digitsAt(p));
            }
        }
        enum { Int, Long, LongLong, Size, Max, Diff } length = Int;
        if (*p == 'h') {
            p += p[1] == 'h' ? 2 : 1;
        } else if (*p == 'l') {
            length = p[1] == 'l' ? LongLong : Long;
            p += length == LongLong ? 2 : 1;
        } else if (*p == 'z' || *p == 'j' || *p == 't') {
            length = *p == 'z' ? Size : *p == 'j' ? Max : Diff;
            ++p;
        }
        std::size_t field = 0;
        switch (*p) {
            case '%':
                field = 1;
                break;
            case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
                switch (length) {
                    case Int: va_arg(ap, int); break;
                    case Long: va_arg(ap, long); break;
                    case LongLong: va_arg(ap, long long); break;
                    case Size: va_arg(ap, std::size_t); break;
                    case Max: va_arg(ap, intmax_t); break;
                    case Diff: va_arg(ap, ptrdiff_t); break;
                }
                // 22 octal digits of 64 bits, a sign and a "0x".
                field = std::max<std::size_t>(static_cast<std::size_t>(std::max(precision, 22LL)), 22) + 3;
                break;
            case 'c':
                known = length == Int;
                if (known) va_arg(ap, int);
                field = 1;
                break;
            case 's':
                known = length == Int;
                if (known) {
                    const char* text = va_arg(ap, const char*);
                    field = !text ? 6  // "(null)"
                            : precision >= 0 ? strnlen(text, static_cast<std::size_t>(precision))
                                             : std::strlen(text);
                    if (shape.knownStrings < FormatShape::kKnownStrings)
                        shape.stringLengths[shape.knownStrings++] = field;
                }
                break;
            case 'p':
                va_arg(ap, void*);
                field = 18;
                break;
            default:
                known = false;  // floating point, %n, argument positions, a foreign length
        }
        total += std::max(field, width);
        if (!*p) break;
    }
    va_end(ap);
    if (known && total <= kLargest) {
        shape.bound = total;
        shape.plain = plain;
    }
    return shape;
}

// What printf makes of a plain format, without printf: the text copied, "%%" as '%' and each
// "%s" as its string ("(null)" for a null pointer, as both C runtimes print it).
std::size_t copyPlain(const char* format, va_list args, const FormatShape& shape, char* out) {
    va_list ap;
    va_copy(ap, args);
    char* p = out;
    int strings = 0;
    for (const char* f = format;;) {
        const char* percent = std::strchr(f, '%');
        const std::size_t literal = percent ? static_cast<std::size_t>(percent - f) : std::strlen(f);
        if (literal) std::memcpy(p, f, literal);  // most formats have none around their "%s"
        p += literal;
        if (!percent) break;
        if (percent[1] == '%') {
            *p++ = '%';
        } else {
            const char* text = va_arg(ap, const char*);
            if (!text) text = "(null)";
            const std::size_t length = strings < shape.knownStrings ? shape.stringLengths[strings] : std::strlen(text);
            ++strings;
            std::memcpy(p, text, length);
            p += length;
        }
        f = percent + 2;
    }
    va_end(ap);
    return static_cast<std::size_t>(p - out);
}

}  // namespace

std::optional<std::size_t> formattedLengthBound(const char* format, va_list args) {
    return shapeOf(format, args).bound;
}

bool MessageText::format(const char* format, va_list args) {
    text_ = {};
    const FormatShape shape = shapeOf(format, args);
    const std::optional<std::size_t>& bound = shape.bound;
    char* buffer = inline_;
    std::size_t room = sizeof inline_;
    if (bound && *bound >= room) {
        room = *bound + 1;  // printf writes a terminating zero
        bounded_.reset(new char[room]);
        buffer = bounded_.get();
    }
    int n = -1;
    if (shape.plain) {
        n = static_cast<int>(copyPlain(format, args, shape, buffer));
    } else if (bound) {
        va_list copy;
        va_copy(copy, args);
        n = std::vsnprintf(buffer, room, format, copy);
        va_end(copy);
        if (n < 0) return false;
    }
    if (n < 0 || static_cast<std::size_t>(n) >= room) {
        // No bound, or a wrong one: one pass into a growing buffer.
        auto text = platform::formatText(format, args);
        if (!text) return false;
        grown_ = std::move(*text);
        buffer = &grown_[0];
        n = static_cast<int>(grown_.size());
    }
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
