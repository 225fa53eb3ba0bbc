// Message text as the C runtime formats it, and the ASCII case-blind comparison of names.
#include "platform/platform.h"

namespace velq::platform {

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace velq::platform

#if defined(_WIN32)
#include "platform/win32/text.inc"
#else
#include "platform/posix/text.inc"
#endif
