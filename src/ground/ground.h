// The ground floor: pure helpers every layer may use, the platform's included. Nothing here
// includes a system header or asks the system anything; rules that differ between systems are an
// argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace velq::ground {

// ---- Objects that outlive the process's exit ------------------------------------------------------

// A T made in place from the arguments given and never destroyed: a function-local static of
// this type stays usable by threads that still log while the process exits and static
// destructors run.
template <typename T>
class NoDestructor {
public:
    template <typename... Args>
    explicit NoDestructor(Args&&... args) {
        new (storage_) T(std::forward<Args>(args)...);
    }
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;

    T& operator*() { return *get(); }
    T* operator->() { return get(); }
    T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

// ---- ASCII case ---------------------------------------------------------------------------------

inline constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// How a comparison treats a soft hyphen (0xAD) in the text: as a byte like any other, or as absent
// (as the profile functions compare a value with a word).
enum class SoftHyphens { Compared, Skipped };

// True when a and b hold the same bytes, ASCII letters compared without their case; with
// SoftHyphens::Skipped, a (the text) equals b (the word) with its soft hyphens left out.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b, SoftHyphens rule = SoftHyphens::Compared);

// ---- FNV-1a -------------------------------------------------------------------------------------

// FNV-1a over bytes, continuing from hash (the published offset bases by default): names made
// into keys and slots.
inline constexpr uint32_t kFnv32Basis = 2166136261u;
inline constexpr uint64_t kFnv64Basis = 14695981039346656037ull;
uint32_t fnv1a32(std::string_view bytes, uint32_t hash = kFnv32Basis);
uint64_t fnv1a64(std::string_view bytes, uint64_t hash = kFnv64Basis);

// ---- UTF-8 --------------------------------------------------------------------------------------

// The length of the well-formed UTF-8 sequence that starts at text[at] (1 for ASCII): 0 when the
// bytes there are none (a stray byte, an overlong form, a surrogate, past U+10FFFF, cut short).
std::size_t utf8SequenceAt(std::string_view text, std::size_t at);
// The code point cp appended to out in UTF-8.
void appendUtf8(std::string& out, uint32_t cp);

// ---- Paths --------------------------------------------------------------------------------------

// Which characters end a folder's part of a path: '/' (POSIX), '\\' (the separator the logger
// writes on Windows), or either (a Windows path as the system takes it).
enum class Separators { Slash, Backslash, Either };

// Where the last separator of path is; npos when it has none.
std::size_t lastSeparator(std::string_view path, Separators separators);
// The part of path after its last separator, or all of it.
std::string_view nameOf(std::string_view path, Separators separators);
// The part of path up to and with its last separator; empty when it has none.
std::string_view folderOf(std::string_view path, Separators separators);

}  // namespace velq::ground
