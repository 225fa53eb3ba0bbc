/*
 * Turns the bytes of a configuration file into text, finds one key's value in it and converts such
 * a value to a number. The steps share no state: what decodeFile returns is the text lookup
 * expects, and a value lookup found can go on to toUnsigned. lookup walks the lines once and stops
 * as soon as the answer is settled, either way.
 */
#include "ini_reader.h"

#include <cstddef>

#include "platform/platform.h"

namespace velq::platform::ini {
namespace {

constexpr std::size_t kLongestValue = 259;

std::string utf16ToUtf8(std::string_view bytes, bool bigEndian) {
    std::string out;
    out.reserve(bytes.size() / 2);
    auto unit = [&](std::size_t i) -> uint32_t {
        auto b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]);
        return bigEndian ? (b0 << 8 | b1) : (b1 << 8 | b0);
    };
    // An odd byte at the end makes no unit and is dropped.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        uint32_t cp = unit(i);
        if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < bytes.size()) {
            uint32_t low = unit(i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A surrogate without
                // its partner is passed on alone, and the unit after it is read on its own.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        appendUtf8(out, cp);
    }
    return out;
}

}  // namespace

std::string decodeFile(std::string bytes) {
    auto startsWith = [&](std::string_view bom) { return bytes.compare(0, bom.size(), bom) == 0; };
    if (startsWith("\xFF\xFE")) return utf16ToUtf8(std::string_view(bytes).substr(2), false);
    if (startsWith("\xFE\xFF")) return utf16ToUtf8(std::string_view(bytes).substr(2), true);
    if (startsWith("\xEF\xBB\xBF")) bytes.erase(0, 3);
    return bytes;
}

std::optional<std::string> lookup(std::string_view text, std::string_view section,
                                  std::string_view key) {
    section = trim(section);
    key = trim(key);
    // Lines before the first header belong to the section with the empty name.
    bool sectionSeen = false;
    bool inSection = section.empty();
    if (inSection) sectionSeen = true;

    std::optional<std::string> found;
    forEachLine(text, [&](std::string_view line, std::size_t) {
        if (std::optional<std::string_view> name = headerName(line)) {
            // With an empty section name this ends the search at the first header.
            if (inSection) return false;  // only the first section of a name counts
            if (!sectionSeen && sameName(*name, section)) {
                inSection = true;
                sectionSeen = true;
            }
            return true;
        }
        if (!inSection) return true;

        const KeyLine entry = splitKeyLine(line);
        if (!sameName(entry.name, key)) return true;
        // Stopping here leaves found empty, so the caller sees the key as absent.
        if (!entry.value) return false;  // a key without value hides later ones

        std::string_view value = *entry.value;
        // One matching pair is removed, and blanks inside it stay. The size test keeps a lone
        // quote as the value. Quotes go before the cut, so they don't count towards the 259 bytes.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (value.size() > kLongestValue) value = value.substr(0, kLongestValue);
        found = std::string(value);
        return false;
    });
    return found;
}

uint32_t toUnsigned(std::string_view value, std::size_t* end) {
    std::size_t i = 0;
    while (i < value.size() && static_cast<unsigned char>(value[i]) <= 0x20) ++i;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
    uint32_t base = 10;
    // A prefix needs its lower-case letter: "0x1F" gives 31, while "0X1F" gives 0 with the stop at
    // the X.
    if (i + 1 < value.size() && value[i] == '0') {
        switch (value[i + 1]) {
            case 'x': base = 16; i += 2; break;
            case 'o': base = 8; i += 2; break;
            case 'b': base = 2; i += 2; break;
            default: break;
        }
    }
    uint32_t result = 0;
    const std::size_t digitsStart = i;
    for (; i < value.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        uint32_t digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else break;
        if (digit >= base) break;
        result = result * base + digit;  // wraps modulo 2^32, as the profile functions do
    }
    // "12ab" gives 12 and stores 2; "0x" alone gives 0 and stores 0, though its prefix was passed
    // over.
    if (end) *end = i > digitsStart ? i : 0;
    // Negation wraps as well: "-1" gives 4294967295.
    return negative ? 0u - result : result;
}

}  // namespace velq::platform::ini
