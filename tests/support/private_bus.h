// A dbus-daemon of one's own, standing in for the system bus: for the tests and for the
// benchmark's hand-off rows (no test framework here).
#pragma once

#include <filesystem>
#include <string>

namespace support {

// The configuration of a bus like the system bus: listening in folder, starting the services of
// folder/services by activation, with the system bus's default policy (as Debian's system.conf
// has it) and then the policy file included.
std::string systemLikeBusConfig(const std::filesystem::path& folder, const std::filesystem::path& policy);

// A dbus-daemon started from its configuration file and stopped by its pid.
class PrivateBus {
public:
    PrivateBus() = default;
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    ~PrivateBus() { stop(); }
    bool start(const std::filesystem::path& conf);
    const std::string& address() const { return address_; }
    // The daemon reads its configuration and service files again; true once it has. (A SIGHUP
    // can reach a daemon still setting up, before it handles the signal, and end it.)
    bool reload();
    void stop();
    // The pid of the connection that owns name on this bus now; 0 when none does.
    int ownerPid(const char* name) const;

private:
    std::string address_;
    int pid_ = 0;
};

}  // namespace support
