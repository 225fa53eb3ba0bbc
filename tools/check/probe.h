// What the check asks the system directly: the broker service's registration and whether a
// named lock is there before the check opens it. Each target has its own half.
#pragma once

#include <optional>
#include <string>

namespace check {

struct BrokerStatus {
    std::string where;       // the bus or the registry key looked at
    bool registered = false; // has an owner or can be started (D-Bus); class registered (COM)
    bool answers = false;    // a call reached it
    std::string detail;      // why not, when not
};

BrokerStatus probeBroker();

// True or false when the system can tell without making the lock; nothing when it cannot.
std::optional<bool> namedLockExists(const std::string& name);

}  // namespace check
