/*
 * Byte-level helpers that keep no state: results depend on the arguments alone, and only
 * appendUtf8 changes something, the caller's string. The path functions return views into the path
 * they are given, valid only as long as its text. folderOf and nameOf cut at the same
 * lastSeparator, so their results joined give the path back.
 */
#include "ground/ground.h"

namespace velq::ground {

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b, SoftHyphens rule) {
    if (rule == SoftHyphens::Compared) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
        return true;
    }
    std::size_t j = 0;
    for (char c : a) {
        if (static_cast<unsigned char>(c) == 0xAD) continue;
        // The end of b is tested before b[j] is read. A soft hyphen in b matches nothing here, as
        // those of a never get this far.
        if (j == b.size() || lowerAscii(c) != lowerAscii(b[j])) return false;
        ++j;
    }
    // Bytes of b left over mean that a was only its beginning.
    return j == b.size();
}

uint32_t fnv1a32(std::string_view bytes, uint32_t hash) {
    // Taken as unsigned char, so that bytes from 0x80 up are not sign-extended into the xor; the
    // product wraps modulo 2^32.
    for (unsigned char c : bytes) hash = (hash ^ c) * 16777619u;
    return hash;
}

uint64_t fnv1a64(std::string_view bytes, uint64_t hash) {
    for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

// at must be less than text.size(): the first byte is read unchecked.
std::size_t utf8SequenceAt(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char c = byte(at);
    if (c < 0x80) return 1;
    const std::size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || at + n > text.size()) return 0;
    // The mask keeps the lead byte's payload: for E2 82 AC, n is 3 and E2 & 0F gives 2, which the
    // loop extends to 0x20AC.
    uint32_t cp = c & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(at + i) & 0x3F);
    }
    static const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Indexed by length, this refuses overlong forms: C0 80 decodes to 0, below the 0x80 that two
    // bytes need.
    if (cp < kSmallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return 0;
    return n;
}

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::size_t lastSeparator(std::string_view path, Separators separators) {
    switch (separators) {
        case Separators::Slash: return path.rfind('/');
        case Separators::Backslash: return path.rfind('\\');
        case Separators::Either: return path.find_last_of("\\/");
    }
    return std::string_view::npos;
}

std::string_view nameOf(std::string_view path, Separators separators) {
    const std::size_t sep = lastSeparator(path, separators);
    return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

std::string_view folderOf(std::string_view path, Separators separators) {
    const std::size_t sep = lastSeparator(path, separators);
    return sep == std::string_view::npos ? std::string_view() : path.substr(0, sep + 1);
}

}  // namespace velq::ground
