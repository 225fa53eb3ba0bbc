// Message text as the C runtime formats it, the ASCII case-blind comparison of names, and the
// parts of a path.
#include "platform/platform.h"

namespace velq::platform {

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view nameOf(std::string_view path) {
    const std::size_t sep = path.rfind(kPathSeparator);
    return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

std::string_view folderOf(std::string_view path) {
    const std::size_t sep = path.rfind(kPathSeparator);
    return sep == std::string_view::npos ? std::string_view() : path.substr(0, sep + 1);
}

}  // namespace velq::platform

#if defined(_WIN32)
#include "platform/win32/text.inc"
#else
#include "platform/posix/text.inc"
#endif
