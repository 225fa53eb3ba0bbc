// What the check asks the system directly: the broker service and whether a named lock is there
// before the check opens it. Each target has its own half.
#pragma once

#include <optional>
#include <string>

namespace check {

// How the broker answered the check's Probe, a call of its own interface that writes nothing.
enum class BrokerAnswer {
    Answers,    // it gave its version
    NoProbe,    // it answered, but is a broker without Probe
    Refused,    // the bus or COM refused this account the call
    NoService,  // nothing owns or starts the broker
    TimedOut,   // no answer within the bound
    Failed,     // any other failure, in detail
};

struct BrokerStatus {
    std::string where;        // the bus or the registry key looked at
    bool registered = false;  // has an owner or can be started (D-Bus); class registered (COM)
    BrokerAnswer answer = BrokerAnswer::Failed;
    std::string version;      // what Probe returned
    std::string detail;       // why not, when not

    bool answers() const { return answer == BrokerAnswer::Answers || answer == BrokerAnswer::NoProbe; }
};

// The bound of the probe: twice a hand-off's, so that a slow start is not taken for none.
inline constexpr int kProbeTimeoutMs = 2000;

BrokerStatus probeBroker();

// True or false when the system can tell without making the lock; nothing when it cannot.
std::optional<bool> namedLockExists(const std::string& name);

}  // namespace check
