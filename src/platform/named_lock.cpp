// The system-wide named lock that orders the writers of one application.
#include "platform/platform.h"

#if defined(_WIN32)
#include "platform/win32/named_lock.inc"
#else
#include "platform/posix/named_lock.inc"
#endif
