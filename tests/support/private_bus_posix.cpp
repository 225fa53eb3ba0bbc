#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "private_bus.h"

namespace support {

namespace fs = std::filesystem;

std::string systemLikeBusConfig(const fs::path& folder, const fs::path& policy) {
    return "<busconfig><type>system</type><listen>unix:dir=" + folder.string() +
           "</listen><auth>EXTERNAL</auth><servicedir>" + (folder / "services").string() +
           "</servicedir><policy context=\"default\"><allow user=\"*\"/><deny own=\"*\"/>"
           "<deny send_type=\"method_call\"/><allow send_type=\"signal\"/>"
           "<allow send_requested_reply=\"true\" send_type=\"method_return\"/>"
           "<allow send_requested_reply=\"true\" send_type=\"error\"/>"
           "<allow receive_type=\"method_call\"/><allow receive_type=\"method_return\"/>"
           "<allow receive_type=\"error\"/><allow receive_type=\"signal\"/>"
           "<allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\"/>"
           "</policy><include>" + policy.string() + "</include></busconfig>\n";
}

bool PrivateBus::start(const fs::path& conf) {
    stop();
    const std::string command = std::string(DBUS_DAEMON) + " --config-file=" + conf.string() +
                                " --fork --print-address=1 --print-pid=1";
    FILE* daemon = popen(command.c_str(), "r");
    if (!daemon) return false;
    char address[512] = {}, pid[32] = {};
    const bool told = std::fgets(address, sizeof address, daemon) && std::fgets(pid, sizeof pid, daemon);
    pclose(daemon);
    if (!told) return false;
    address[std::strcspn(address, "\n")] = '\0';
    address_ = address;
    pid_ = std::atoi(pid);
    return pid_ > 0;
}

bool PrivateBus::reload() {
    sd_bus* bus = nullptr;
    bool done = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address_.c_str()) >= 0 &&
                sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    done = done && sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "ReloadConfig", &error, nullptr, "") >= 0;
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return done;
}

void PrivateBus::stop() {
    if (pid_ > 0 && ::kill(pid_, SIGTERM) == 0) {
        // Gone before the test's folder is removed: a daemon still ending would remove its socket
        // after the folder's removal had given up, and leave the folder behind. At most 2 s.
        const std::string stat = "/proc/" + std::to_string(pid_) + "/stat";
        for (int i = 0; i < 200 && ::kill(pid_, 0) == 0; ++i) {
            std::ifstream in(stat);
            const std::string state{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            const std::size_t paren = state.rfind(')');
            if (paren != std::string::npos && paren + 2 < state.size() && state[paren + 2] == 'Z') break;
            ::usleep(10000);
        }
    }
    pid_ = 0;
    address_.clear();
}

int PrivateBus::ownerPid(const char* name) const {
    sd_bus* bus = nullptr;
    uint32_t pid = 0;
    if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address_.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
        sd_bus_start(bus) >= 0) {
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", nullptr, &reply, "s", name) >= 0)
            sd_bus_message_read(reply, "u", &pid);
        sd_bus_message_unref(reply);
    }
    sd_bus_flush_close_unref(bus);
    return static_cast<int>(pid);
}

}  // namespace support
