// The connection to the broker service that writes refused lines.
#include "platform/platform.h"

#if defined(_WIN32)
#include "platform/win32/broker_connection.inc"
#else
#include "platform/posix/broker_connection.inc"

namespace velq::platform {
// A hand-off here runs on its caller's thread and ends at its deadline: nothing goes on late.
HandOffResult handOffToBroker(const BrokerAddress& address, std::initializer_list<BrokerCall> calls,
                              uint32_t timeoutMs, LateHandOff, void*) {
    return handOffToBroker(address, calls, timeoutMs);
}
}  // namespace velq::platform
#endif
