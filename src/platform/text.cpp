// Message text as the C runtime formats it.
#include "platform/platform.h"

#if defined(_WIN32)
#include "platform/win32/text.inc"
#else
#include "platform/posix/text.inc"
#endif

#if !defined(_WIN32)
#include <cstdio>

namespace velq::platform {

int formatInto(char* buffer, std::size_t room, const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(buffer, room, format, copy);
    va_end(copy);
    return n;
}

}  // namespace velq::platform
#endif
