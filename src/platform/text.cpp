// Message text as the C runtime formats it.
#include "platform/platform.h"

#if defined(_WIN32)
#include "platform/win32/text.inc"
#else
#include "platform/posix/text.inc"
#endif
