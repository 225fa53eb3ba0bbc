// velqlog-broker for Linux: the broker service on the system bus.
//   velqlog-broker [--rate N] [--burst N] [--byte-rate N] [--byte-burst N] [--report-seconds N]
//                  [--idle-seconds N] [--log FILE]
// Started by D-Bus activation (through systemd on a real machine); leaves after idle seconds
// without a call, to be started again by the next one.
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

#include "broker_service.h"
#include "platform/platform.h"

namespace {

constexpr char kName[] = "com.velq.LogBroker";
constexpr char kPath[] = "/com/velq/LogBroker";
constexpr char kRefused[] = "com.velq.LogBroker.Error.Refused";

velqbroker::BrokerService* g_service = nullptr;
std::map<std::string, velqbroker::Caller> g_callers;  // by unique bus name: one connection, one process
uint32_t g_lastCall = 0;

void note(const std::string& text) {
    std::fprintf(stderr, "velqlog-broker: %s\n", text.c_str());
    std::fflush(stderr);
}

// The pids /proc gives the process in each pid namespace it belongs to, outermost first.
std::vector<int64_t> namespacePids(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 6, "NSpid:") != 0) continue;
        std::istringstream fields(line.substr(6));
        std::vector<int64_t> pids;
        for (int64_t p; fields >> p;) pids.push_back(p);
        return pids;
    }
    return {};
}

const velqbroker::Caller& callerOf(sd_bus_message* m) {
    const char* sender = sd_bus_message_get_sender(m);
    const std::string unique = sender ? sender : "";
    auto found = g_callers.find(unique);
    if (found != g_callers.end() && !unique.empty()) return found->second;
    if (g_callers.size() >= 1024) g_callers.clear();
    velqbroker::Caller caller;
    sd_bus_creds* creds = nullptr;
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    if (sd_bus_query_sender_creds(m, SD_BUS_CREDS_PID | SD_BUS_CREDS_EUID, &creds) >= 0) {
        sd_bus_creds_get_pid(creds, &pid);
        sd_bus_creds_get_euid(creds, &uid);
    }
    sd_bus_creds_unref(creds);
    caller.key = uid != static_cast<uid_t>(-1) ? "uid:" + std::to_string(uid) : "sender:" + unique;
    caller.identity = "uid " + (uid != static_cast<uid_t>(-1) ? std::to_string(uid) : std::string("?")) + " pid " +
                      (pid > 0 ? std::to_string(pid) : std::string("?")) + " (" + unique + ")";
    if (pid > 0) {
        caller.pids = namespacePids(pid);
        // Where /proc does not tell (an older kernel), the bus's pid is the one the caller sees.
        if (caller.pids.empty() && ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0)
            caller.pids.push_back(pid);
    }
    return g_callers[unique] = caller;
}

int answer(sd_bus_message* m, velqbroker::Verdict verdict) {
    g_lastCall = velq::platform::tickCount();
    if (verdict == velqbroker::Verdict::Written) return sd_bus_reply_method_return(m, "");
    return sd_bus_reply_method_errorf(m, kRefused, "%s", velqbroker::verdictName(verdict));
}

int onInit(sd_bus_message* m, void*, sd_bus_error*) {
    const char* app = nullptr;
    if (int r = sd_bus_message_read(m, "s", &app); r < 0) return r;
    return answer(m, g_service->logInit(callerOf(m), app));
}

int onMessage(sd_bus_message* m, void*, sd_bus_error*) {
    const char *app = nullptr, *logName = nullptr, *line = nullptr;
    if (int r = sd_bus_message_read(m, "sss", &app, &logName, &line); r < 0) return r;
    return answer(m, g_service->logOneMessage(callerOf(m), app, logName, line));
}

int onTrade(sd_bus_message* m, void*, sd_bus_error*) {
    const char* line = nullptr;
    if (int r = sd_bus_message_read(m, "s", &line); r < 0) return r;
    return answer(m, g_service->logTrade(callerOf(m), line));
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_NAMES("logInit", "s", SD_BUS_PARAM(appName), "", , onInit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("LogOneMessage", "sss", SD_BUS_PARAM(appName) SD_BUS_PARAM(logName) SD_BUS_PARAM(line),
                             "", , onMessage, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("logTrade", "s", SD_BUS_PARAM(line), "", , onTrade, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

}  // namespace

int main(int argc, char** argv) {
    velqbroker::Options options;
    std::string error;
    if (!velqbroker::parseOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        note(error);
        return 2;
    }
    if (!options.logFile.empty() && !std::freopen(options.logFile.c_str(), "a", stderr)) return 2;
    const double idleSeconds = options.idleSeconds;
    velqbroker::BrokerService service(options.limits, note);
    g_service = &service;

    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r >= 0) r = sd_bus_add_object_vtable(bus, nullptr, kPath, kName, kVtable, nullptr);
    if (r >= 0) r = sd_bus_request_name(bus, kName, 0);
    if (r < 0) {
        note(std::string("cannot serve on the system bus: ") + std::strerror(-r));
        return 1;
    }
    const uint32_t idleMs = static_cast<uint32_t>(idleSeconds * 1000);
    g_lastCall = velq::platform::tickCount();
    bool leaving = false;
    for (;;) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        if (r > 0) continue;
        const uint32_t idle = velq::platform::tickCount() - g_lastCall;
        if (leaving) break;  // every call queued before the name went has been answered
        if (idle >= idleMs) {
            // Give the name back first: a call made from now on starts a new instance.
            sd_bus_release_name(bus, kName);
            leaving = true;
            continue;
        }
        const uint64_t wait = std::min<uint64_t>(service.report(), idleMs - idle);
        if (sd_bus_wait(bus, wait * 1000) < 0) break;
    }
    service.report(true);
    sd_bus_flush_close_unref(bus);
    return 0;
}
