// The Linux half: the broker on the system bus the library connects to, and the lock's
// shared-memory object.
#include "probe.h"
#include "broker/broker_address.h"

#include <cerrno>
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
    if (error && error->name) {
        text += error->name;
        if (error->message) text += std::string(": ") + error->message;
    } else {
        text += std::strerror(-code);
    }
    return text;
}

bool isError(const sd_bus_error& error, const char* name) { return sd_bus_error_has_name(&error, name) > 0; }

BrokerAnswer answerOf(int code, const sd_bus_error& error) {
    if (isError(error, SD_BUS_ERROR_ACCESS_DENIED)) return BrokerAnswer::Refused;
    if (isError(error, SD_BUS_ERROR_SERVICE_UNKNOWN) || isError(error, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
        return BrokerAnswer::NoService;
    if (isError(error, SD_BUS_ERROR_UNKNOWN_METHOD) || isError(error, SD_BUS_ERROR_UNKNOWN_INTERFACE) ||
        isError(error, SD_BUS_ERROR_UNKNOWN_OBJECT))
        return BrokerAnswer::NoProbe;
    if (code == -ETIMEDOUT || isError(error, SD_BUS_ERROR_NO_REPLY) || isError(error, SD_BUS_ERROR_TIMEOUT))
        return BrokerAnswer::TimedOut;
    return BrokerAnswer::Failed;
}

// Whether the bus has an owner for the name or a service file that starts it.
bool registeredOnBus(sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int hasOwner = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &error, &reply, "s", VELQ_BROKER_BUS) >= 0)
        sd_bus_message_read(reply, "b", &hasOwner);
    sd_bus_message_unref(reply);
    reply = nullptr;
    sd_bus_error_free(&error);
    bool activatable = false;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListActivatableNames", &error, &reply, "") >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "s") > 0) {
        const char* name = nullptr;
        while (sd_bus_message_read_basic(reply, 's', &name) > 0)
            if (std::strcmp(name, VELQ_BROKER_BUS) == 0) activatable = true;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return hasOwner || activatable;
}
}  // namespace

BrokerStatus probeBroker() {
    BrokerStatus status;
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    status.where = std::string("system bus (") + (address ? address : "default address") + "), name " + VELQ_BROKER_BUS;
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        // Without the bus no hand-off reaches a broker.
        status.answer = BrokerAnswer::NoService;
        status.detail = busError("no system bus", r, nullptr);
        return status;
    }
    status.registered = registeredOnBus(bus);
    // Probe is asked even when the name looks unregistered: the bus's own answer tells a missing
    // service from a refusal, and the call starts an activatable broker as a hand-off would.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_call(bus, &call, VELQ_BROKER_BUS, VELQ_BROKER_PATH, VELQ_BROKER_INTERFACE,
                                       velq::kBrokerProbe.name);
    if (r >= 0) r = sd_bus_call(bus, call, uint64_t(kProbeTimeoutMs) * 1000, &error, &reply);
    if (r >= 0) {
        const char* version = nullptr;
        if (sd_bus_message_read(reply, "s", &version) >= 0 && version) {
            status.answer = BrokerAnswer::Answers;
            status.version = version;
        } else {
            status.answer = BrokerAnswer::Failed;
            status.detail = "Probe: the reply holds no version";
        }
    } else {
        status.answer = answerOf(r, error);
        status.detail = busError("Probe", r, &error);
    }
    sd_bus_message_unref(call);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    // The methods a record's hand-off calls, each without its arguments: refused by the bus's
    // policy, or answered by the broker's argument check.
    if (status.answers() || status.answer == BrokerAnswer::Refused) {
        for (const velq::BrokerMethod* method : {&velq::kBrokerInit, &velq::kBrokerMessage}) {
            HandOffTry t{method->name, false, {}};
            error = SD_BUS_ERROR_NULL;
            reply = nullptr;
            call = nullptr;
            r = sd_bus_message_new_method_call(bus, &call, VELQ_BROKER_BUS, VELQ_BROKER_PATH, VELQ_BROKER_INTERFACE,
                                               method->name);
            if (r >= 0) r = sd_bus_call(bus, call, uint64_t(kProbeTimeoutMs) * 1000, &error, &reply);
            sd_bus_message_unref(call);
            t.letThrough = r >= 0 || isError(error, SD_BUS_ERROR_INVALID_ARGS);
            t.detail = r >= 0 ? "answered" : busError(method->name, r, &error);
            sd_bus_message_unref(reply);
            sd_bus_error_free(&error);
            status.handOff.push_back(std::move(t));
        }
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
