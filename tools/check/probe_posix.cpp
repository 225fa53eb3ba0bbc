// The Linux half: the broker on the system bus the library connects to, and the lock's
// shared-memory object.
#include "probe.h"
#include "broker/broker_address.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace check {

namespace {
std::string busError(const char* what, int code, const sd_bus_error* error) {
    std::string text = what;
    text += ": ";
    text += error && error->message ? error->message : std::strerror(-code);
    return text;
}
}  // namespace

BrokerStatus probeBroker() {
    BrokerStatus status;
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    status.where = std::string("system bus (") + (address ? address : "default address") + "), name " + VELQ_BROKER_BUS;
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        status.detail = busError("no system bus", r, nullptr);
        return status;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int hasOwner = 0;
    r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &error, &reply, "s", VELQ_BROKER_BUS);
    if (r >= 0) sd_bus_message_read(reply, "b", &hasOwner);
    else status.detail = busError("NameHasOwner", r, &error);
    sd_bus_message_unref(reply);
    reply = nullptr;
    sd_bus_error_free(&error);
    bool activatable = false;
    r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListActivatableNames", &error, &reply, "");
    if (r >= 0 && sd_bus_message_enter_container(reply, 'a', "s") > 0) {
        const char* name = nullptr;
        while (sd_bus_message_read_basic(reply, 's', &name) > 0)
            if (std::strcmp(name, VELQ_BROKER_BUS) == 0) activatable = true;
    }
    sd_bus_message_unref(reply);
    reply = nullptr;
    sd_bus_error_free(&error);
    status.registered = hasOwner || activatable;
    if (!status.registered) {
        if (status.detail.empty()) status.detail = "the name has no owner and no service file starts it";
    } else {
        // Peer.Ping is answered by the bus library of any service, and starts an activatable one.
        // It waits 2 s, twice a hand-off's bound, so that a slow start is not taken for none.
        sd_bus_message* ping = nullptr;
        r = sd_bus_message_new_method_call(bus, &ping, VELQ_BROKER_BUS, VELQ_BROKER_PATH, "org.freedesktop.DBus.Peer",
                                           "Ping");
        if (r >= 0) r = sd_bus_call(bus, ping, 2000000, &error, &reply);
        status.answers = r >= 0;
        if (r < 0) status.detail = busError("Ping", r, &error);
        sd_bus_message_unref(ping);
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    }
    sd_bus_flush_close_unref(bus);
    return status;
}

std::optional<bool> namedLockExists(const std::string& name) {
    // The lock's object is /dev/shm/<name> for a name without '/' or '%', which the platform layer
    // escapes; for other names the check cannot tell.
    if (name.find_first_of("/%") != std::string::npos) return std::nullopt;
    return ::access(("/dev/shm/" + name).c_str(), F_OK) == 0;
}

}  // namespace check
