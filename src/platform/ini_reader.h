// How the Windows profile functions read an INI file, as pure functions over its bytes: the
// POSIX build reads its configuration with them, so that it gives the values the suite's Windows
// users expect, and the check command splits lines with them on both targets.
#pragma once

#include "platform/platform.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velq::platform::ini {

// The bytes the reader trims from both ends of lines, names and values.
inline bool isBlank(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x1A || c == 0x20; }

inline std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && isBlank(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Calls visit(line, offset) for each line of text that is not blank, in order: the line trimmed
// and cut at its first NUL, and the offset where it starts in text. Lines end at any run of CR
// and LF. Stops early when visit returns false.
template <typename Visit>
void forEachLine(std::string_view text, Visit&& visit) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Plain loops: find_first_of would search its two characters once for every byte.
        auto isBreak = [](char c) { return c == '\r' || c == '\n'; };
        const std::size_t start = pos;
        std::size_t end = pos;
        while (end < text.size() && !isBreak(text[end])) ++end;
        std::string_view line = text.substr(pos, end - pos);
        for (pos = end; pos < text.size() && isBreak(text[pos]);) ++pos;
        // A NUL byte ends the name or value it stands in.
        if (auto nul = line.find('\0'); nul != std::string_view::npos) line = line.substr(0, nul);
        line = trim(line);
        if (!line.empty() && !visit(line, start)) return;
    }
}

// The name of a section header ("[name]", text after the last ']' ignored), trimmed; nothing
// for any other line, a '[' line without ']' included.
inline std::optional<std::string_view> headerName(std::string_view line) {
    if (line.empty() || line.front() != '[') return std::nullopt;
    const std::size_t close = line.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    return trim(line.substr(1, close - 1));
}

// A key line: the trimmed name before the first '=', and the trimmed text after it as written
// (quotes kept, not cut); no value when the line holds no '='.
struct KeyLine {
    std::string_view name;
    std::optional<std::string_view> value;
};
inline KeyLine splitKeyLine(std::string_view line) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return {trim(line), std::nullopt};
    return {trim(line.substr(0, eq)), trim(line.substr(eq + 1))};
}

// Decodes a file's bytes to the text the lookup reads: a UTF-16 file (with its BOM) becomes
// UTF-8, a UTF-8 BOM is dropped, anything else is kept as it is.
std::string decodeFile(std::string bytes);

// Equality of section and key names as the profile functions compare them: ASCII letters
// without their case.
inline bool sameName(std::string_view a, std::string_view b) { return equalsIgnoringAsciiCase(a, b); }

// The value of key in the first section named section, quotes removed and cut to 259 bytes;
// nullopt when the key is absent or its line has no '='.
std::optional<std::string> lookup(std::string_view text, std::string_view section,
                                  std::string_view key);

// The profile-integer conversion of a value: optional sign and lower-case base prefix,
// digits to the first non-digit, wrapping modulo 2^32. With end, stores where the digits stopped
// (0 when there were none), so that a caller can tell a plain number from one with text after it.
uint32_t toUnsigned(std::string_view value, std::size_t* end = nullptr);

}  // namespace velq::platform::ini
