// How the Windows profile functions read an INI file, as pure functions over its bytes,
// so that the Linux build gives the values the suite's Windows users expect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velq::platform::ini {

// Decodes a file's bytes to the text the lookup reads: a UTF-16 file (with its BOM) becomes
// UTF-8, a UTF-8 BOM is dropped, anything else is kept as it is.
std::string decodeFile(std::string bytes);

// The value of key in the first section named section, quotes removed and cut to 259 bytes;
// nullopt when the key is absent or its line has no '='.
std::optional<std::string> lookup(std::string_view text, std::string_view section,
                                  std::string_view key);

// The profile-integer conversion of a value: optional sign and lower-case base prefix,
// digits to the first non-digit, wrapping modulo 2^32.
uint32_t toUnsigned(std::string_view value);

// Equality under the word comparison the library relies on: soft hyphens (0xAD) are
// ignored, ASCII letters compare without case.
bool sameWord(std::string_view text, std::string_view word);

}  // namespace velq::platform::ini
