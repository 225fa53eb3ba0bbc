// Message text as the C runtime formats it, and the parts of a path by this system's separator.
#include "platform/platform.h"

namespace velq::platform {

ground::Separators nativeSeparators() {
    return kPathSeparator == '\\' ? ground::Separators::Backslash : ground::Separators::Slash;
}

std::string_view nameOf(std::string_view path) { return ground::nameOf(path, nativeSeparators()); }

std::string_view folderOf(std::string_view path) { return ground::folderOf(path, nativeSeparators()); }

}  // namespace velq::platform

#if defined(_WIN32)
#include "platform/win32/text.inc"
#else
#include "platform/posix/text.inc"
#endif
