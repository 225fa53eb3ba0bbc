// Configuration file reads: the profile-string and profile-integer lookups and the word comparison.
#include "platform/platform.h"

#if defined(_WIN32)
#include "platform/win32/profile.inc"
#else
#include "platform/posix/profile.inc"
#endif
