// velqlog-broker for Linux: the broker service on the system bus.
//   velqlog-broker [options: see parseOptions and docs/broker.md] [--log FILE]
// Started by D-Bus activation (through systemd on a real machine); leaves after idle seconds
// without a call, to be started again by the next one.
#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>
#include <unistd.h>

#include "broker/broker_address.h"
#include "broker/broker_client.h"
#include "broker_service.h"
#include "platform/platform.h"

namespace {

velqbroker::BrokerService* g_service = nullptr;
std::map<std::string, velqbroker::Caller> g_callers;  // by unique bus name: one connection, one process
uint32_t g_lastCall = 0;
// Set by SIGTERM (systemd's stop, a package upgrade or removal): the service leaves as it does
// when idle, answering every call that reached it first.
volatile sig_atomic_t g_stop = 0;

void onStop(int) { g_stop = 1; }

// sd_bus_wait, with SIGTERM let through only while waiting: a stop that comes between the check
// of g_stop and the wait still ends the wait.
int waitForBus(sd_bus* bus, uint64_t usec, const sigset_t& whileWaiting) {
    struct pollfd p = {};
    p.fd = sd_bus_get_fd(bus);
    const int events = sd_bus_get_events(bus);
    if (p.fd < 0 || events < 0) return p.fd < 0 ? p.fd : events;
    p.events = static_cast<short>(events);
    uint64_t until = 0;
    if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
        struct timespec now = {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
        usec = std::min<uint64_t>(usec, until > nowUsec ? until - nowUsec : 0);
    }
    struct timespec timeout = {static_cast<time_t>(usec / 1000000u), static_cast<long>(usec % 1000000u) * 1000};
    return ::ppoll(&p, 1, &timeout, &whileWaiting) < 0 && errno != EINTR ? -errno : 0;
}

void note(const std::string& text) {
    std::fprintf(stderr, "velqlog-broker: %s\n", text.c_str());
    std::fflush(stderr);
}

// Reads a whole small file of /proc relative to the process's own folder.
bool readProcFile(int folder, const char* name, std::string& out) {
    const int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0 && out.size() < 65536;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return !out.empty();
}

// The start time (field 22 of stat, after the name in parentheses); 0 for a process that is gone
// or a zombie.
uint64_t startTimeOf(int folder) {
    velq::platform::ProcStat stat;
    if (!velq::platform::readProcStat(folder, "stat", stat) || stat.state == 'Z' || stat.state == 'X') return 0;
    return stat.startTime;
}

// The numbers after "<key>:" on its line of status.
std::vector<int64_t> statusNumbers(const std::string& status, const char* key) {
    std::vector<int64_t> out;
    const std::string prefix = std::string("\n") + key + ":";
    std::size_t at = status.find(prefix);
    if (at == std::string::npos) return out;
    const char* p = status.c_str() + at + prefix.size();
    for (;;) {
        while (*p == ' ' || *p == '\t') ++p;
        char* end = nullptr;
        const long long value = std::strtoll(p, &end, 10);
        if (end == p) break;
        out.push_back(value);
        p = end;
    }
    return out;
}

// Everything is read through one open folder of the process: should the pid be taken by another
// process meanwhile, the reads fail rather than describe the newcomer.
bool inspect(int64_t pid, velqbroker::ProcessFacts& facts) {
    if (pid <= 0 || pid > INT32_MAX) return false;
    const int folder = ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return false;
    bool ok = (facts.startTime = startTimeOf(folder)) != 0;
    std::string status;
    ok = ok && readProcFile(folder, "status", status);
    const std::vector<int64_t> uids = statusNumbers(status, "Uid");  // real, effective, saved, file system
    facts.uid = uids.size() >= 2 ? uids[1] : -1;
    facts.pids = statusNumbers(status, "NSpid");
    char exe[PATH_MAX];
    const ssize_t n = ok ? ::readlinkat(folder, "exe", exe, sizeof exe) : -1;
    ok = n > 0 && static_cast<std::size_t>(n) < sizeof exe;
    if (ok) {
        // What the library writes: the base name of its own /proc/self/exe, read as it started.
        facts.imageName = velqbroker::programNameOf(std::string_view(exe, static_cast<std::size_t>(n)));
    }
    // Still the same process once everything is read.
    ok = ok && startTimeOf(folder) == facts.startTime;
    ::close(folder);
    return ok;
}

// The connection's account and pid as the bus took them when it connected, and the start time of
// that process when the service first saw the connection. A connection whose process is already
// gone then has no pid the service will accept.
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
    caller.uid = uid != static_cast<uid_t>(-1) ? static_cast<int64_t>(uid) : -1;
    velqbroker::ProcessFacts facts;
    if (pid > 0 && caller.uid >= 0 && inspect(pid, facts)) {
        caller.pid = pid;
        caller.startTime = facts.startTime;
    }
    return g_callers[unique] = caller;
}

int answer(sd_bus_message* m, velqbroker::Verdict verdict) {
    g_lastCall = velq::platform::tickCount();
    if (verdict == velqbroker::Verdict::Written) return sd_bus_reply_method_return(m, "");
    return sd_bus_reply_method_errorf(m, VELQ_BROKER_REFUSED, "%s", velqbroker::verdictName(verdict));
}

int onInit(sd_bus_message* m, void*, sd_bus_error*) {
    const char* app = nullptr;
    if (int r = sd_bus_message_read(m, "s", &app); r < 0) return r;
    return answer(m, g_service->logInit(callerOf(m), app));
}

// The line comes as bytes, to be written exactly as sent.
int readLine(sd_bus_message* m, std::string_view& line) {
    const void* bytes = nullptr;
    std::size_t size = 0;
    const int r = sd_bus_message_read_array(m, 'y', &bytes, &size);
    line = r >= 0 && bytes ? std::string_view(static_cast<const char*>(bytes), size) : std::string_view();
    return r;
}

int onMessage(sd_bus_message* m, void*, sd_bus_error*) {
    const char *app = nullptr, *logName = nullptr;
    std::string_view line;
    if (int r = sd_bus_message_read(m, "ss", &app, &logName); r < 0) return r;
    if (int r = readLine(m, line); r < 0) return r;
    return answer(m, g_service->logOneMessage(callerOf(m), app, logName, line));
}

int onFmtMessage(sd_bus_message* m, void*, sd_bus_error*) {
    const char *app = nullptr, *logName = nullptr;
    std::string_view line;
    if (int r = sd_bus_message_read(m, "ss", &app, &logName); r < 0) return r;
    if (int r = readLine(m, line); r < 0) return r;
    return answer(m, g_service->logFmtMessage(callerOf(m), app, logName, line));
}

int onTrade(sd_bus_message* m, void*, sd_bus_error*) {
    std::string_view line;
    if (int r = readLine(m, line); r < 0) return r;
    return answer(m, g_service->logTrade(callerOf(m), line));
}

// Several lines of one log: one verdict name per line, or the refusal of the whole call.
int onMessages(sd_bus_message* m, void*, sd_bus_error*) {
    const char *app = nullptr, *logName = nullptr, *entryName = nullptr;
    if (int r = sd_bus_message_read(m, "sss", &app, &logName, &entryName); r < 0) return r;
    const std::string_view entryPoint(entryName);
    const bool fmt = entryPoint == velq::kBrokerFmtMessage.name;
    if (!fmt && entryPoint != velq::kBrokerMessage.name) return answer(m, velqbroker::Verdict::BadName);
    if (int r = sd_bus_message_enter_container(m, 'a', "ay"); r < 0) return r;
    // One more than the bound is enough to refuse the call: the rest is not looked at.
    std::vector<std::string_view> lines;
    std::string_view line;
    for (int r; lines.size() <= velq::kBrokerMostBatchLines && (r = readLine(m, line)) != 0;) {
        if (r < 0) return r;
        lines.push_back(line);
    }
    std::vector<velqbroker::Verdict> verdicts;
    const velqbroker::Verdict call = g_service->logMessages(
        callerOf(m), app, logName, fmt ? velqbroker::EntryPoint::Fmt : velqbroker::EntryPoint::FmtEx, lines, verdicts);
    if (call != velqbroker::Verdict::Written) return answer(m, call);
    g_lastCall = velq::platform::tickCount();
    std::vector<const char*> names;
    for (velqbroker::Verdict verdict : verdicts) names.push_back(velqbroker::verdictName(verdict));
    names.push_back(nullptr);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append_strv(reply, const_cast<char**>(names.data()));
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

// Answers that the service is there, and writes nothing.
int onProbe(sd_bus_message* m, void*, sd_bus_error*) {
    g_lastCall = velq::platform::tickCount();
    return sd_bus_reply_method_return(m, "s", velqbroker::serviceVersion());
}

#define VELQ_METHOD(method, handler)                                                                          \
    SD_BUS_METHOD_WITH_NAMES(method.name, method.signature, method.argNames, method.result, , handler,            \
                             SD_BUS_VTABLE_UNPRIVILEGED)
const sd_bus_vtable kVtable[] = {SD_BUS_VTABLE_START(0),
                                 VELQ_METHOD(velq::kBrokerInit, onInit),
                                 VELQ_METHOD(velq::kBrokerMessage, onMessage),
                                 VELQ_METHOD(velq::kBrokerTrade, onTrade),
                                 VELQ_METHOD(velq::kBrokerProbe, onProbe),
                                 VELQ_METHOD(velq::kBrokerFmtMessage, onFmtMessage),
                                 VELQ_METHOD(velq::kBrokerBatch, onMessages),
                                 SD_BUS_VTABLE_END};
#undef VELQ_METHOD

// The length of the single complete type that signature starts with ("ay", "a{sv}", "(ii)", "s").
std::size_t completeTypeLength(const char* signature) {
    std::size_t at = 0;
    while (signature[at] == 'a') ++at;
    const char open = signature[at];
    if (open != '(' && open != '{') return signature[at] ? at + 1 : at;
    const char close = open == '(' ? ')' : '}';
    for (int depth = 0; signature[at]; ++at) {
        if (signature[at] == open) ++depth;
        else if (signature[at] == close && --depth == 0) return at + 1;
    }
    return at;
}

// One <arg/> per complete type of signature, named in turn from names (each ending in a NUL).
void describeArgs(std::string& out, const char* signature, const char*& names, const char* direction) {
    while (*signature) {
        const std::size_t length = completeTypeLength(signature);
        out += "      <arg name=\"";
        out += names;
        out += "\" type=\"";
        out.append(signature, length);
        out += "\" direction=\"";
        out += direction;
        out += "\"/>\n";
        names += std::strlen(names) + 1;
        signature += length;
    }
}

// The introspection of the object this service serves, made from the vtable it registers.
std::string introspection() {
    std::string out =
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
        "<node name=\"" VELQ_BROKER_PATH "\">\n"
        "  <interface name=\"" VELQ_BROKER_INTERFACE "\">\n";
    for (const sd_bus_vtable* entry = kVtable + 1; entry->type != _SD_BUS_VTABLE_END; ++entry) {
        if (entry->type != _SD_BUS_VTABLE_METHOD) continue;
        out += "    <method name=\"";
        out += entry->x.method.member;
        out += "\">\n";
        const char* names = entry->x.method.names;
        describeArgs(out, entry->x.method.signature, names, "in");
        describeArgs(out, entry->x.method.result, names, "out");
        out += "    </method>\n";
    }
    return out + "  </interface>\n</node>\n";
}

}  // namespace

int main(int argc, char** argv) {
    // What it serves, for the interface file and the bus policy shipped beside it to be held to.
    if (argc == 2 && std::strcmp(argv[1], "--bus-introspect") == 0) {
        const std::string xml = introspection();
        return std::fwrite(xml.data(), 1, xml.size(), stdout) == xml.size() && std::fflush(stdout) == 0 ? 0 : 1;
    }
    velqbroker::Options options;
    std::string error;
    if (!velqbroker::parseOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        note(error);
        return 2;
    }
    if (!options.logFile.empty() && !std::freopen(options.logFile.c_str(), "a", stderr)) return 2;
    const double idleSeconds = options.idleSeconds;
    // Whatever this service cannot write stays with it: handing it on would call the service itself.
    velq::disableBrokerForwarding();
    velqbroker::BrokerService service(options.limits, note, inspect);
    g_service = &service;

    sigset_t stopSignals, whileWaiting;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, &whileWaiting);
    sigdelset(&whileWaiting, SIGTERM);
    sigdelset(&whileWaiting, SIGINT);
    struct sigaction stop = {};
    stop.sa_handler = onStop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);

    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r >= 0) r = sd_bus_add_object_vtable(bus, nullptr, VELQ_BROKER_PATH, VELQ_BROKER_INTERFACE, kVtable, nullptr);
    if (r >= 0) r = sd_bus_request_name(bus, VELQ_BROKER_BUS, 0);
    if (r < 0) {
        note(std::string("cannot serve on the system bus: ") + std::strerror(-r));
        return 1;
    }
    const uint32_t idleMs = static_cast<uint32_t>(idleSeconds * 1000);
    g_lastCall = velq::platform::tickCount();
    bool leaving = false;
    for (;;) {
        if (g_stop && !leaving) {
            note("stopping: the calls already queued are answered, the next call starts a new instance");
            sd_bus_release_name(bus, VELQ_BROKER_BUS);
            leaving = true;
        }
        r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        if (r > 0) continue;
        const uint32_t idle = velq::platform::tickCount() - g_lastCall;
        if (leaving) break;  // every call queued before the name went has been answered
        if (idle >= idleMs) {
            // Give the name back first: a call made from now on starts a new instance.
            sd_bus_release_name(bus, VELQ_BROKER_BUS);
            leaving = true;
            continue;
        }
        const uint64_t wait = std::min<uint64_t>(service.report(), idleMs - idle);
        if (waitForBus(bus, wait * 1000, whileWaiting) < 0) break;
    }
    service.report(true);
    sd_bus_flush_close_unref(bus);
    return 0;
}
