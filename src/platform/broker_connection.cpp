// The connection to the broker service that writes refused lines.
#include "platform/platform.h"

#if defined(_WIN32)
#include "platform/win32/broker_connection.inc"
#else
#include "platform/posix/broker_connection.inc"
#endif
