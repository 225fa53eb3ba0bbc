// The D-Bus side of the real broker service's tests: velqlog-broker with sandboxed places,
// started by D-Bus activation on a private bus that has the shipped policy, writing for callers
// that may not write their logs; and what only this transport has to show.
#include <systemd/sd-bus.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sched.h>
#include <map>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>
#include <unistd.h>

#include "auxiliary/auxiliary.h"
#include "broker/broker_client.h"
#include "broker/broker_client_testing.h"
#include "core/settings.h"
#include "machine_config.h"
#include "perapp/log_fmt_ex.h"
#include "record/log_fmt.h"
#include "record/record_line.h"
#include "broker_service_fixture.h"
#include "test_support.h"

namespace {

using support::kSep;
namespace fs = std::filesystem;

}  // namespace

void BrokerServiceTest::SetUp() {
    state.core.appName = "App";
    state.core.configPath = machineConfigFile().string();  // the one the sandboxed service reads
    fs::permissions(tmp.path(), fs::perms(0755));  // nobody enters it, and writes nothing in it
    startBus("");
}

void BrokerServiceTest::TearDown() {
    stopBus();
    std::error_code ec;
    fs::remove(machineConfigFile(), ec);
}

std::string BrokerServiceTest::policy() { return support::readFile(BROKER_POLICY); }

void BrokerServiceTest::startBus(const std::string& serviceOptions) {
    const fs::path bus = tmp.path() / "bus";
    fs::create_directories(bus / "services");
    support::writeFile(bus / "services" / VELQ_BROKER_BUS ".service",
                       "[D-BUS Service]\nName=" VELQ_BROKER_BUS "\nExec=" BROKER_PROGRAM " --log " +
                           serviceLog().string() + " " + serviceOptions + "\nUser=root\n");
    support::writeFile(bus / "policy.conf", policy());
    // What the system bus allows by default, then the policy.
    support::writeFile(bus / "bus.conf", support::systemLikeBusConfig(bus, bus / "policy.conf"));
    ASSERT_TRUE(daemon.start(bus / "bus.conf"));
    setenv("DBUS_SYSTEM_BUS_ADDRESS", daemon.address().c_str(), 1);
}

void BrokerServiceTest::stopBus() {
    daemon.stop();  // the service leaves with its bus
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

void BrokerServiceTest::restartService(const std::string& options) {
    stopBus();
    startBus(options);
}

fs::path BrokerServiceTest::serviceLog() const { return tmp.path() / "service.log"; }

std::string BrokerServiceTest::serviceSystemRoot() { return BROKER_DATA_ROOT "/"; }

bool BrokerServiceTest::transportFile(const std::string& relative) {
    return relative == "bus" || relative.compare(0, 4, "bus/") == 0 || relative == "service.log";
}

void BrokerServiceTest::record(const char* message) { velq::logFmt(state, {"demo", "main.cpp", 9, "Fn", 1, 5}, "%s", message); }

std::string BrokerServiceTest::recordRefused(const std::string& message) {
    const pid_t child = fork();
    if (child == 0) {
        support::becomeUnprivileged();
        record(message.c_str());
        velq::finishBrokerHandOffs();
        _exit(velq::brokerCounts().timedOut == 0 ? 0 : 4);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return recordOf(message, static_cast<uint32_t>(child));
}

bool BrokerServiceTest::writeMixed(int writers, int records, const std::function<std::string(int w, int i)>& message) {
    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w) {
        pid_t child = fork();
        if (child == 0) {
            if (w % 2 == 1) support::becomeUnprivileged();
            velq::LoggerState own;
            own.core.configPath = state.core.configPath;
            velq::initialise(own, "App");
            for (int i = 0; i < records; ++i)
                velq::logFmt(own, {"mix", "main.cpp", 9, "Fn", 1, 5}, "%s", message(w, i).c_str());
            velq::finishBrokerHandOffs();
            _exit(velq::brokerCounts().timedOut == 0 ? 0 : 4);
        }
        children.push_back(child);
    }
    bool all = true;
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        all = all && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return all;
}

std::string BrokerServiceTest::lineOf(const std::string& message, uint32_t pid) {
    const std::string id = std::to_string(pid);
    return "[2024-03-05 14:07:09.042] [loglevel=error!] [status=0x00000005] <<===>> [pid(" +
           std::string(velq::processName()) + ":" + id + ") tid(" + id + ")] [main.cpp(9)] [Fn] [" + message + "]\n";
}

std::string BrokerServiceTest::recordOf(const std::string& message, uint32_t pid) {
    const std::string line = lineOf(message, pid);
    return line.substr(0, line.size() - 1);
}

std::string BrokerServiceTest::call(const velq::BrokerMethod& method, std::initializer_list<std::string> args,
                                    std::string* answer) {
    if (!answer) return callNamed(method.name, args);
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return "no bus";
    sd_bus_message* m = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_call(bus, &m, VELQ_BROKER_BUS, VELQ_BROKER_PATH, VELQ_BROKER_INTERFACE, method.name);
    appendArgs(m, method.name, args);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call(bus, m, 5000000, &error, &reply);
    std::string out = r >= 0 ? "" : error.message ? error.message : std::strerror(-r);
    const char* text = nullptr;
    if (r >= 0 && sd_bus_message_read(reply, "s", &text) >= 0 && text) *answer = text;
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
    sd_bus_flush_close_unref(bus);
    return out;
}

std::string BrokerServiceTest::callNamed(const char* method, std::initializer_list<std::string> args,
                                         const char* interface) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return "no bus";
    sd_bus_message* m = nullptr;
    sd_bus_message_new_method_call(bus, &m, VELQ_BROKER_BUS, VELQ_BROKER_PATH, interface, method);
    appendArgs(m, method, args);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_call(bus, m, 5000000, &error, nullptr);
    std::string out = r >= 0 ? "" : error.message ? error.message : std::strerror(-r);
    sd_bus_error_free(&error);
    sd_bus_message_unref(m);
    sd_bus_flush_close_unref(bus);
    return out;
}

// The line, the last argument of the methods that carry one, goes as bytes.
void BrokerServiceTest::appendArgs(sd_bus_message* m, const char* method, std::initializer_list<std::string> args) {
    // As the method table says; a method it does not know is sent as text, for the service to refuse.
    const velq::BrokerMethod* known = velq::findBrokerMethod(method);
    std::size_t i = 0;
    for (const std::string& arg : args) {
        if (known && known->lineAsBytes && ++i == args.size())
            sd_bus_message_append_array(m, 'y', arg.data(), arg.size());
        else
            sd_bus_message_append_basic(m, 's', arg.c_str());
    }
}

pid_t BrokerServiceTest::servicePid() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return 0;
    sd_bus_creds* creds = nullptr;
    pid_t pid = 0;
    if (sd_bus_get_name_creds(bus, VELQ_BROKER_BUS, SD_BUS_CREDS_PID, &creds) >= 0) sd_bus_creds_get_pid(creds, &pid);
    sd_bus_creds_unref(creds);
    sd_bus_flush_close_unref(bus);
    return pid;
}

namespace {

TEST_F(BrokerServiceTest, WritesWhatTheCallerMayNotWriteAsADirectWriterWould) {
    configure();
    ASSERT_EQ(0, support::runUnprivileged([&] {
        record("through logFmt \xff\xfe");
        auto ex = [&](const char* format, ...) {
            va_list args;
            va_start(args, format);
            velq::logFmtExV(state, "B", {"demo", "main.cpp", 9, "Fn", 1, 5}, format, args);
            va_end(args);
        };
        ex("%s", "through logFmtEx");
        velq::logTradeInfo(state, "BUY 1 \xc3\xa9 \xff\xfe");
        // Nothing went by the wire unanswered.
        velq::finishBrokerHandOffs();
        if (velq::brokerCounts().timedOut != 0) _exit(4);
    }));
    // The child's pid as the record shows it: the only line in each file, so read it back.
    const std::string app = support::readFile(folder("app") + "demo.log");
    const std::size_t at = app.find("[pid(");
    ASSERT_NE(at, std::string::npos);
    const uint32_t pid = static_cast<uint32_t>(std::stoul(app.substr(app.find(':', at) + 1)));
    EXPECT_NE(pid, velq::platform::processId());
    // Bytes that are not UTF-8 arrive as they were sent.
    EXPECT_EQ(app, lineOf("through logFmt \xff\xfe", pid));
    EXPECT_EQ(support::readFile(folder("b") + "demo.log"), lineOf("through logFmtEx", pid));
    EXPECT_EQ(support::readFile(tmp.path() / "trade" / "t.log"), "BUY 1 \xc3\xa9 \xff\xfe\n");
    // The service's log says which account wrote into each application.
    const std::string log = support::readFile(serviceLog());
    EXPECT_NE(log.find("uid 65534 pid " + std::to_string(pid) + " (:"), std::string::npos) << log;
    EXPECT_NE(log.find("writes records of application App"), std::string::npos) << log;
    EXPECT_NE(log.find("writes records of application B"), std::string::npos) << log;
}

// The shipped policy: only the service's account owns the name, and others may call its five
// methods and nothing else of it.
TEST_F(BrokerServiceTest, PolicyLetsOthersCallOnlyTheServiceMethods) {
    configure();
    ASSERT_EQ(call(velq::kBrokerInit, {"demo"}), "");  // started, as root, the service's account here
    ASSERT_EQ(0, support::runUnprivileged([&] {
        sd_bus* bus = nullptr;
        if (sd_bus_open_system(&bus) < 0) _exit(5);
        if (sd_bus_request_name(bus, VELQ_BROKER_BUS ".Other", 0) >= 0) _exit(6);
        if (sd_bus_request_name(bus, VELQ_BROKER_BUS, SD_BUS_NAME_QUEUE) >= 0) _exit(7);
        sd_bus_flush_close_unref(bus);
        if (call(velq::kBrokerInit, {"demo"}) != "") _exit(8);
        // The new method is the service's too: the service itself answers it.
        if (call(velq::kBrokerFmtMessage, {"App", "a/b", "x"}) != "bad-name") _exit(12);
        if (callNamed("Introspect", {}, "org.freedesktop.DBus.Introspectable").empty()) _exit(9);
        if (callNamed("Ping", {}, "org.freedesktop.DBus.Peer").empty()) _exit(10);
        // Probe answers the version, and writes nothing.
        if (sd_bus_open_system(&bus) < 0) _exit(5);
        sd_bus_message* reply = nullptr;
        const char* version = nullptr;
        if (sd_bus_call_method(bus, VELQ_BROKER_BUS, VELQ_BROKER_PATH, VELQ_BROKER_INTERFACE,
                               velq::kBrokerProbe.name, nullptr, &reply, "") < 0 ||
            sd_bus_message_read(reply, "s", &version) < 0 || std::string(version) != VELQLOG_VERSION)
            _exit(11);
        sd_bus_message_unref(reply);
        sd_bus_flush_close_unref(bus);
    }));
    EXPECT_TRUE(support::listFolder(folder("app")).empty());
    EXPECT_TRUE(support::listFolder(folder("b")).empty());
}

// LogMessages over the bus: a verdict name per line, only the lines that pass written, in order;
// a call the service will not take line by line (too many lines, an entry point it does not
// have) refused whole, writing nothing.
TEST_F(BrokerServiceTest, BatchIsAnsweredLineByLine) {
    configure();
    struct Answer {
        std::string error;
        std::vector<std::string> verdicts;
    };
    auto batch = [](const char* entryPoint, const std::vector<std::string>& lines) {
        Answer out;
        sd_bus* bus = nullptr;
        if (sd_bus_open_system(&bus) < 0) return Answer{"no bus", {}};
        sd_bus_message* m = nullptr;
        sd_bus_message* reply = nullptr;
        sd_bus_message_new_method_call(bus, &m, VELQ_BROKER_BUS, VELQ_BROKER_PATH, VELQ_BROKER_INTERFACE,
                                       velq::kBrokerBatch.name);
        sd_bus_message_append(m, "sss", "App", "demo", entryPoint);
        sd_bus_message_open_container(m, 'a', "ay");
        for (const std::string& line : lines) sd_bus_message_append_array(m, 'y', line.data(), line.size());
        sd_bus_message_close_container(m);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        if (sd_bus_call(bus, m, 5000000, &error, &reply) < 0) {
            out.error = error.message ? error.message : "failed";
        } else {
            char** words = nullptr;
            if (sd_bus_message_read_strv(reply, &words) >= 0 && words)
                for (char** w = words; *w; ++w) out.verdicts.emplace_back(*w), std::free(*w);
            std::free(words);
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(m);
        sd_bus_flush_close_unref(bus);
        return out;
    };
    std::string otherProgram = recordOf("other");
    otherProgram.replace(otherProgram.find("[pid(") + 5, velq::processName().size(), "sshd");
    const Answer mixed = batch(velq::kBrokerMessage.name,
                               {recordOf("one"), "just text", recordOf("a\x1b[2J"), otherProgram,
                                recordOf("not mine", velq::platform::processId() + 4), "", recordOf("two")});
    EXPECT_EQ(mixed.error, "");
    EXPECT_EQ(mixed.verdicts, (std::vector<std::string>{"written", "not-a-record", "bad-line", "forged-name", "forged-pid",
                                                        "not-a-record", "written"}));
    // The lines of logFmt's method, under its rule.
    EXPECT_EQ(batch(velq::kBrokerFmtMessage.name, {recordOf("three")}).verdicts, std::vector<std::string>{"written"});
    EXPECT_EQ(support::readFile(folder("app") + "demo.log"),
              recordOf("one") + support::kLineEnd + recordOf("two") + support::kLineEnd + recordOf("three") + support::kLineEnd);

    // Bounded: empty lines beyond the most a call may hold, or another method's name.
    const Answer many = batch(velq::kBrokerMessage.name, std::vector<std::string>(100000, ""));
    EXPECT_EQ(many.error, "bad-line");
    EXPECT_TRUE(many.verdicts.empty());
    EXPECT_EQ(batch(velq::kBrokerMessage.name, std::vector<std::string>(velq::kBrokerMostBatchLines + 1, recordOf("x"))).error,
              "bad-line");
    EXPECT_EQ(batch(velq::kBrokerTrade.name, {recordOf("four")}).error, "bad-name");
    EXPECT_EQ(batch("", {recordOf("four")}).error, "bad-name");
    EXPECT_EQ(support::readLines(folder("app") + "demo.log").size(), 3u);
}

// A caller in a pid namespace of its own is pid 1 there, which here is init, a process of
// another account: its line is written with the pid the service knows it by, and the caller noted.
// The namespace is made by root, or by the account itself with a user namespace of its own, as
// `unshare -Urpf` makes it.
TEST_F(BrokerServiceTest, CallerInAnotherPidNamespaceIsWrittenWithItsPidHere) {
    configure();
    for (const bool ownUserNamespace : {false, true}) {
        SCOPED_TRACE(ownUserNamespace ? "user and pid namespace of its own" : "pid namespace made by root");
        int outer[2];
        ASSERT_EQ(pipe(outer), 0);
        const std::string message = ownUserNamespace ? "from its own namespaces" : "from a namespace";
        pid_t child = fork();
        if (child == 0) {
            close(outer[0]);
            if (ownUserNamespace) {
                support::becomeUnprivileged();
                const std::string maps[][2] = {{"/proc/self/setgroups", "deny"},
                                               {"/proc/self/uid_map", "0 65534 1"},
                                               {"/proc/self/gid_map", "0 65534 1"}};
                // Dumpable again after the change of account, so that its /proc files are its own.
                if (prctl(PR_SET_DUMPABLE, 1) != 0 || unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) _exit(5);
                for (const auto& [file, text] : maps) {
                    std::ofstream out(file);
                    if (!(out << text)) _exit(5);
                }
            } else if (unshare(CLONE_NEWPID) != 0) {
                _exit(5);
            }
            pid_t inner = fork();  // pid 1 of the new namespace
            if (inner == 0) {
                if (!ownUserNamespace) support::becomeUnprivileged();
                record(message.c_str());
                velq::finishBrokerHandOffs();
                _exit(velq::platform::processId() == 1 ? 0 : 4);
            }
            // Its pid here, as its parent (still of this namespace) sees it.
            const std::string pid = std::to_string(inner);
            if (write(outer[1], pid.data(), pid.size()) < 0) _exit(7);
            int status = 0;
            waitpid(inner, &status, 0);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 6);
        }
        close(outer[1]);
        char text[32] = {};
        const ssize_t n = read(outer[0], text, sizeof text - 1);
        close(outer[0]);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 5) GTEST_SKIP() << "no such namespaces for this account here";
        ASSERT_EQ(WEXITSTATUS(status), 0);
        ASSERT_GT(n, 0);
        const uint32_t here = static_cast<uint32_t>(std::stoul(text));
        ASSERT_NE(here, 1u);
        // The thread field stays as sent: the thread's id inside.
        const std::string wanted = "[2024-03-05 14:07:09.042] [loglevel=error!] [status=0x00000005] <<===>> [pid(" +
                                   std::string(velq::processName()) + ":" + std::to_string(here) +
                                   ") tid(1)] [main.cpp(9)] [Fn] [" + message + "]";
        const std::vector<std::string> lines = support::readLines(folder("app") + "demo.log");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), wanted);
        bool noted = false;
        for (int i = 0; i < 50 && !noted; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(20)))
            noted = support::readFile(serviceLog()).find("with its pid " + std::to_string(here)) != std::string::npos;
        EXPECT_TRUE(noted);
    }
}

// Records for 300 application names the configuration does not name: all written, and the
// service makes no System V segment and no shared-memory name for them; for the two it names, one
// each at most.
TEST_F(BrokerServiceTest, ApplicationNamesCostTheMachineNoSharedMemory) {
    configure();
    ASSERT_EQ(call(velq::kBrokerInit, {"demo"}), "");  // running
    const pid_t service = servicePid();
    ASSERT_GT(service, 0);
    const auto names = [] {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator("/dev/shm")) n += entry.path().filename().string().find("ProcLocker") != std::string::npos;
        return n;
    };
    const std::size_t namesBefore = names();
    const std::string own = recordOf("unnamed");
    for (int n = 0; n < 300; ++n)
        ASSERT_EQ(call(velq::kBrokerMessage, {"Unnamed" + std::to_string(n), "demo", own}), "") << n;
    EXPECT_EQ(support::segmentsMadeBy(service).size(), 0u);
    EXPECT_EQ(names(), namesBefore);
    EXPECT_EQ(support::readLines(tmp.folder() + "logs" + kSep + "demo.log").size(), 300u);
    // Nor do they flood the service's log: who writes into a folder is noted once for them all.
    const std::string log = support::readFile(serviceLog());
    std::size_t notes = 0;
    for (std::size_t at = 0; (at = log.find("writes records of application Unnamed", at)) != std::string::npos; ++at)
        ++notes;
    EXPECT_EQ(notes, 1u) << log.substr(0, 2000);
    for (const char* app : {"App", "B", "App", "B"}) ASSERT_EQ(call(velq::kBrokerMessage, {app, "demo", own}), "");
    EXPECT_LE(support::segmentsMadeBy(service).size(), 2u);
    EXPECT_LE(names(), namesBefore + 2);
}

// Stops a process for as long as it lives, and lets it go on whatever the test does meanwhile.
struct Stopped {
    explicit Stopped(pid_t pid) : pid(pid), stopped(pid > 0 && kill(pid, SIGSTOP) == 0) {}
    ~Stopped() {
        if (stopped) kill(pid, SIGCONT);
    }
    pid_t pid;
    bool stopped;
};

// Calls sent one after another without waiting for the answers, then the sender exits before
// the service gets to them: nothing is written, whatever pid the lines name.
TEST_F(BrokerServiceTest, LinesOfASenderThatHasExitedAreRefused) {
    stopBus();
    startBus("--report-seconds 1");
    configure();
    ASSERT_EQ(call(velq::kBrokerInit, {"demo"}), "");  // running
    {
        Stopped service(servicePid());
        ASSERT_TRUE(service.stopped);
        ASSERT_EQ(0, support::runUnprivileged([&] {
            sd_bus* bus = nullptr;
            if (sd_bus_open_system(&bus) < 0) _exit(5);
            const std::string asInit = lineOf("as pid 1", 1), asSelf = lineOf("as itself", velq::platform::processId());
            for (int i = 0; i < 50; ++i) {
                const std::string& line = i % 2 ? asInit : asSelf;
                sd_bus_message* m = nullptr;
                if (sd_bus_message_new_method_call(bus, &m, VELQ_BROKER_BUS, VELQ_BROKER_PATH,
                                                   VELQ_BROKER_INTERFACE, velq::kBrokerMessage.name) < 0)
                    _exit(6);
                appendArgs(m, velq::kBrokerMessage.name, {"App", "demo", line.substr(0, line.size() - 1)});
                if (sd_bus_send(bus, m, nullptr) < 0) _exit(7);
                sd_bus_message_unref(m);
            }
            if (sd_bus_flush(bus) < 0) _exit(8);
            _exit(0);  // gone, and reaped, before the service reads a call
        }));
    }
    EXPECT_EQ(reported("unverified", 50), 50) << support::readFile(serviceLog());
    EXPECT_FALSE(fs::exists(folder("app") + "demo.log"));
}

// A child that kept its exited parent's connection sends on it: the bus still names the parent,
// which is gone, so nothing is written, whether the lines name pid 1, the parent or the child.
TEST_F(BrokerServiceTest, ChildOnAnExitedParentsConnectionIsRefused) {
    stopBus();
    startBus("--report-seconds 1");
    configure();
    const std::string address = daemon.address();
    const std::size_t at = address.find("path=");
    ASSERT_NE(at, std::string::npos) << address;
    const std::string socketPath = address.substr(at + 5, address.find(',', at) - at - 5);
    int go[2], results[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(results), 0);
    const pid_t parent = fork();
    if (parent == 0) {
        support::becomeUnprivileged();
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);  // the bus takes its pid from this connect
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        std::snprintf(where.sun_path, sizeof where.sun_path, "%s", socketPath.c_str());
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) _exit(5);
        const pid_t me = getpid();
        if (fork() == 0) {
            close(go[1]);
            close(results[0]);
            char byte = 0;
            if (read(go[0], &byte, 1) != 1) _exit(6);  // the parent is gone and reaped
            sd_bus* bus = nullptr;
            if (sd_bus_new(&bus) < 0 || sd_bus_set_fd(bus, fd, fd) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
                sd_bus_start(bus) < 0)
                _exit(7);
            const uint32_t self = static_cast<uint32_t>(getpid());
            for (uint32_t named : {1u, static_cast<uint32_t>(me), self}) {
                const std::string line = lineOf("from the child", named);
                sd_bus_message* m = nullptr;
                sd_bus_message_new_method_call(bus, &m, VELQ_BROKER_BUS, VELQ_BROKER_PATH,
                                               VELQ_BROKER_INTERFACE, velq::kBrokerMessage.name);
                appendArgs(m, velq::kBrokerMessage.name, {"App", "demo", line.substr(0, line.size() - 1)});
                sd_bus_error error = SD_BUS_ERROR_NULL;
                const int r = sd_bus_call(bus, m, 5000000, &error, nullptr);
                const std::string verdict = (r >= 0 ? "written" : error.message ? error.message : "failed") + std::string("\n");
                if (write(results[1], verdict.data(), verdict.size()) < 0) _exit(8);
                sd_bus_error_free(&error);
                sd_bus_message_unref(m);
            }
            _exit(0);
        }
        _exit(0);
    }
    close(go[0]);
    close(results[1]);
    int status = 0;
    waitpid(parent, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    std::string verdicts;
    pollfd wait{results[0], POLLIN, 0};
    char buffer[256];
    for (ssize_t n = 1; n > 0 && poll(&wait, 1, 10000) == 1;)
        if ((n = read(results[0], buffer, sizeof buffer)) > 0) verdicts.append(buffer, static_cast<std::size_t>(n));
    close(results[0]);
    EXPECT_EQ(verdicts, "unverified\nunverified\nunverified\n");
    EXPECT_FALSE(fs::exists(folder("app") + "demo.log"));
}

// One account holds an application's writer lock, as any account may, and floods that
// application from 64 connections: a caller of another account on another application still
// gets every line written, each call within a quarter of the client's 1 s bound (a slower one
// makes the library pause its hand-offs), and the flood itself is written as a writer whose wait
// ran out writes.
TEST_F(BrokerServiceTest, HeldLockAndFloodOfOneAccountDoNotStallAnother) {
    configure();
    auto lock = velq::platform::openNamedLock(velq::processLockName("App"));
    ASSERT_TRUE(lock);
    ASSERT_EQ(velq::platform::waitFor(*lock, 1000), velq::platform::WaitResult::Acquired);
    const fs::path stop = tmp.path() / "stop";
    const pid_t flood = fork();
    if (flood == 0) {
        support::becomeUnprivileged();
        const std::string own = lineOf("flood", velq::platform::processId());
        const std::string line = own.substr(0, own.size() - 1);
        std::vector<std::thread> threads;
        for (int t = 0; t < 64; ++t)
            threads.emplace_back([&] {
                sd_bus* bus = nullptr;
                if (sd_bus_open_system(&bus) < 0) return;
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (!fs::exists(stop) && std::chrono::steady_clock::now() < end) {
                    sd_bus_message* m = nullptr;
                    sd_bus_message_new_method_call(bus, &m, VELQ_BROKER_BUS, VELQ_BROKER_PATH,
                                                   VELQ_BROKER_INTERFACE, velq::kBrokerMessage.name);
                    appendArgs(m, velq::kBrokerMessage.name, {"App", "flood", line});
                    sd_bus_call(bus, m, 5000000, nullptr, nullptr);
                    sd_bus_message_unref(m);
                }
                sd_bus_flush_close_unref(bus);
            });
        for (std::thread& t : threads) t.join();
        _exit(0);
    }
    for (int i = 0; i < 100 && !fs::exists(folder("app") + "flood.log"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string own = lineOf("polite", velq::platform::processId());
    int written = 0;
    double worst = 0;
    for (int i = 0; i < 150; ++i) {
        const auto start = std::chrono::steady_clock::now();
        written += call(velq::kBrokerMessage, {"B", "polite", own.substr(0, own.size() - 1)}).empty();
        worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    support::writeFile(stop, "");
    int status = 0;
    waitpid(flood, &status, 0);
    velq::platform::release(*lock);
    std::printf("polite caller: %d of 150 written, longest call %.1f ms\n", written, worst * 1000);
    EXPECT_EQ(written, 150);
    EXPECT_LT(worst, 0.25);
    EXPECT_EQ(support::readLines(folder("b") + "polite.log").size(), 150u);
    EXPECT_FALSE(support::readLines(folder("app") + "flood.log").empty());
}

// An account the trade log refuses sends 90 lines of 65,000 bytes, enough to take a nearly full
// trade log past 5 MiB and so empty it: its small trade budget stops it first.
TEST_F(BrokerServiceTest, OneAccountCannotEmptyTheTradeLog) {
    configure();
    const fs::path trade = tmp.path() / "trade" / "t.log";
    std::string older;
    while (older.size() < 5 * 1024 * 1024 - 100000) older += "BUY 1 older\n";
    support::writeFile(trade, older);
    ASSERT_EQ(0, support::runUnprivileged([&] {
        const std::string big(65000, 't');
        int written = 0, limited = 0;
        for (int i = 0; i < 90; ++i) {
            const std::string verdict = call(velq::kBrokerTrade, {big});
            written += verdict.empty();
            limited += verdict == "byte-limited";
        }
        // The first fits the budget's burst; the rest are refused.
        if (written != 1 || limited != 89) _exit(20 + written);
    }));
    const std::string now = support::readFile(trade);
    EXPECT_EQ(now.compare(0, older.size(), older), 0);
    EXPECT_EQ(now.size(), older.size() + 65001);
}

}  // namespace
