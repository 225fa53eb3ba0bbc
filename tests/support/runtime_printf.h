// printf as the C runtime of the library's callers formats: on Windows the Universal C Runtime,
// called the way the vsnprintf of its own headers calls it (mingw-w64's std::snprintf is a
// printf of its own); elsewhere the C library's.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace support {

// The text, or nothing when the runtime refuses the format.
inline std::optional<std::string> runtimeFormatV(const char* format, va_list args) {
#ifdef _WIN32
    using Common = int(__cdecl*)(unsigned __int64, char*, size_t, const char*, _locale_t, va_list);
    using SetHandler = _invalid_parameter_handler(__cdecl*)(_invalid_parameter_handler);
    static HMODULE ucrt = LoadLibraryA("ucrtbase.dll");
    static auto common = reinterpret_cast<Common>(reinterpret_cast<void*>(GetProcAddress(ucrt, "__stdio_common_vsprintf")));
    static auto setHandler = reinterpret_cast<SetHandler>(
        reinterpret_cast<void*>(GetProcAddress(ucrt, "_set_thread_local_invalid_parameter_handler")));
    if (!common || !setHandler) return std::nullopt;
    // What <stdio.h> of the runtime passes: its default local options and the C99 return value.
    const unsigned __int64 options = 0x0004 /* legacy wide specifiers */ | 0x0002 /* standard snprintf */;
    auto previous = setHandler([](const wchar_t*, const wchar_t*, const wchar_t*, unsigned, uintptr_t) {});
    va_list copy;
    va_copy(copy, args);
    int n = common(options, nullptr, 0, format, nullptr, copy);
    va_end(copy);
    std::optional<std::string> out;
    if (n >= 0) {
        std::string text(static_cast<std::size_t>(n), '\0');
        va_copy(copy, args);
        common(options, &text[0], text.size() + 1, format, nullptr, copy);
        va_end(copy);
        out = std::move(text);
    }
    setHandler(previous);
    return out;
#else
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) return std::nullopt;
    std::string text(static_cast<std::size_t>(n), '\0');
    va_copy(copy, args);
    std::vsnprintf(&text[0], text.size() + 1, format, copy);
    va_end(copy);
    return text;
#endif
}

inline std::optional<std::string> runtimeFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    auto out = runtimeFormatV(format, args);
    va_end(args);
    return out;
}

}  // namespace support
