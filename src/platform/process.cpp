// Who and where the process is: its identifiers and executable.
#include "platform/platform.h"

#if defined(_WIN32)
#include "platform/win32/process.inc"
#else
#include "platform/posix/process.inc"
#endif
