// The hand-off's batches: the lines kept for one log go in one LogMessages call, each settled by
// its own verdict, to a test service on a private bus standing in for the system bus.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "broker/broker_address.h"
#include "broker/broker_client.h"
#include "broker/broker_client_testing.h"
#include "core/settings.h"
#include "perapp/log_fmt_ex.h"
#include "record/log_fmt.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using support::kSep;

class BrokerBatchTest : public support::LoggerFixture {
protected:
    void SetUp() override {
        state.core.appName = "App";
        writeConfig("[PublicConfig]\nLogPath=" + tmp.folder() + "logs\n[App]\nDirName=app\nLogLevel=trace\n"
                    "[B]\nDirName=b\nLogLevel=trace\n");
        fs::create_directories(tmp.path() / "bus" / "services");
        // Folders at the log paths: every record of both logs is refused, and handed over.
        fs::create_directories(tmp.folder() + "logs" + kSep + "app" + kSep + "demo.log");
        fs::create_directories(tmp.folder() + "logs" + kSep + "b" + kSep + "demo.log");
        serviceWith("");
        support::writeFile(tmp.path() / "bus" / "bus.conf",
                           "<busconfig><type>system</type><listen>unix:dir=" + (tmp.path() / "bus").string() +
                               "</listen><auth>EXTERNAL</auth><servicedir>" + (tmp.path() / "bus" / "services").string() +
                               "</servicedir><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                               "<allow receive_sender=\"*\"/><allow send_destination=\"*\"/></policy></busconfig>\n");
        startBus();
    }
    void TearDown() override {
        velq::resumeBrokerHandOffs();
        velq::discardKeptBrokerLines();
        stopBus();
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    // The test service started by activation with these options; each of its LogMessages calls
    // noted by its number of lines.
    void serviceWith(const std::string& options) {
        const fs::path service = fs::path(velq::platform::executablePath()).parent_path() / "test_broker_service";
        support::writeFile(tmp.path() / "bus" / "services" / "com.velq.LogBroker.service",
                           "[D-BUS Service]\nName=com.velq.LogBroker\nExec=" + service.string() + " " +
                               (tmp.path() / "calls.txt").string() + " --batches " +
                               (tmp.path() / "batches.txt").string() + (options.empty() ? "" : " ") + options + "\n");
        if (running_) {
            ASSERT_TRUE(daemon.reload());
        }
    }
    void startBus() {
        ASSERT_TRUE(running_ = daemon.start(tmp.path() / "bus" / "bus.conf"));
        setenv("DBUS_SYSTEM_BUS_ADDRESS", daemon.address().c_str(), 1);
    }
    void stopBus() {
        daemon.stop();  // the service leaves with it
        running_ = false;
    }
    // Records made while there is no bus: kept, they go together once it is there.
    void heldBack(const std::function<void()>& records) {
        stopBus();
        records();
        startBus();
        velq::resumeBrokerHandOffs();  // at once, not after the wait for an absent service
    }
    // The pid that owns the broker's name now; 0 when none does.
    pid_t servicePid() const { return daemon.ownerPid(VELQ_BROKER_BUS); }
    void deliverAll() {
        for (int i = 0; i < 10 && velq::brokerCounts().kept > 0; ++i) velq::finishBrokerHandOffs();
        velq::settleBrokerHandOffs();
    }

    void fmt(const std::string& message) { velq::logFmt(state, {"demo", "main.cpp", 9, "Fn", 1, 5}, "%s", message.c_str()); }
    void ex(const std::string& message) {
        support::logFmtEx(state, "B", {"demo", "main.cpp", 9, "Fn", 1, 5}, "%s", message.c_str());
    }
    // The messages the service took for a method and application, in order.
    std::vector<std::string> taken(const std::string& method = "LogFmtMessage", const std::string& app = "App") const {
        std::vector<std::string> out;
        const fs::path file = tmp.path() / "calls.txt";
        if (!fs::exists(file)) return out;
        for (const std::string& call : support::readWrittenLines(file)) {
            // A record cut short by a kill was never answered: it is sent again whole.
            if (call.rfind(method + "|" + app + "|demo|", 0) != 0 || call.back() != ']') continue;
            const std::size_t at = call.rfind("] [");
            out.push_back(call.substr(at + 3, call.size() - at - 4));
        }
        return out;
    }
    // The number of lines of each LogMessages call, in order.
    std::vector<int> batches() const {
        std::vector<int> out;
        const fs::path file = tmp.path() / "batches.txt";
        if (fs::exists(file))
            for (const std::string& n : support::readLines(file)) out.push_back(std::stoi(n));
        return out;
    }
    static std::vector<std::string> numbered(const char* prefix, int from, int to) {
        std::vector<std::string> out;
        for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
        return out;
    }

    support::PrivateBus daemon;
    bool running_ = false;
};

// Lines of two logs and two entry points, taking turns: each run of one log goes in calls of
// its own, up to 64 lines each and more than one once the service answers promptly, each line
// once, and each log's lines in the order they were written.
TEST_F(BrokerBatchTest, OrderIsKeptWithinAndAcrossBatches) {
    heldBack([&] {
        for (int i = 0; i < 150; ++i) fmt("a" + std::to_string(i));
        for (int i = 0; i < 10; ++i) ex("b" + std::to_string(i));
        for (int i = 150; i < 300; ++i) fmt("a" + std::to_string(i));
    });
    deliverAll();
    EXPECT_EQ(velq::brokerCounts().kept, 0u);
    EXPECT_EQ(taken(), numbered("a", 0, 300));
    EXPECT_EQ(taken("LogOneMessage", "B"), numbered("b", 0, 10));
    // The lines of each call, as the service took them: one log and method each.
    std::vector<std::string> lines;
    for (const std::string& call : support::readWrittenLines(tmp.path() / "calls.txt"))
        if (call.rfind("logInit|", 0) != 0) lines.push_back(call.substr(0, call.find("|demo|")));
    const std::vector<int> sizes = batches();
    std::size_t at = 0;
    for (int size : sizes) {
        ASSERT_LE(at + static_cast<std::size_t>(size), lines.size());
        EXPECT_TRUE(size >= 1 && size <= 64) << size;
        EXPECT_EQ(std::count(lines.begin() + static_cast<std::ptrdiff_t>(at),
                             lines.begin() + static_cast<std::ptrdiff_t>(at + static_cast<std::size_t>(size)), lines[at]),
                  size)
            << "a call of " << size << " lines from line " << at;
        at += static_cast<std::size_t>(size);
    }
    EXPECT_EQ(at, 310u);
    EXPECT_GT(*std::max_element(sizes.begin(), sizes.end()), 1);
}

// A line the service refuses inside a batch is settled by its verdict: never sent again, not on
// the next connection either, while the lines around it are written.
TEST_F(BrokerBatchTest, RefusedLineInABatchIsNeverSentAgain) {
    serviceWith("--refuse refuse-me");
    // Answered promptly, the batches grow.
    for (int i = 0; i < 100; ++i) fmt("w" + std::to_string(i));
    deliverAll();
    const std::size_t warm = batches().size();
    const velq::BrokerCounts before = velq::brokerCounts();
    heldBack([&] {
        for (const char* m : {"a", "refuse-me", "b", "also refuse-me", "c"}) fmt(m);
    });
    deliverAll();
    EXPECT_LT(batches().size() - warm, 5u);  // the five in fewer calls
    EXPECT_EQ(velq::brokerCounts().refused, before.refused + 2);
    // The next lines go on a new connection, to a new instance: the refused ones stay refused.
    stopBus();
    startBus();
    fmt("d");
    deliverAll();
    std::vector<std::string> expected = numbered("w", 0, 100);
    expected.insert(expected.end(), {"a", "refuse-me", "b", "also refuse-me", "c", "d"});
    EXPECT_EQ(taken(), expected);
    EXPECT_EQ(velq::brokerCounts().kept, 0u);
    EXPECT_EQ(velq::brokerCounts().refused, before.refused + 2);
}

// A service killed with batches in its hands, unanswered: they are sent again, from the first
// line not answered, in order with the lines after them, and no line is lost (those the dead one
// took come twice).
TEST_F(BrokerBatchTest, ServiceKilledMidBatchLosesNoLine) {
    serviceWith("--hang-after 8");  // logInit and seven calls of lines answered, then none
    const velq::BrokerCounts before = velq::brokerCounts();
    heldBack([&] {
        for (int i = 0; i < 300; ++i) fmt("n" + std::to_string(i));
    });
    // Taken until the window of calls is full of unanswered ones.
    std::size_t sent = 0;
    for (int quiet = 0, i = 0; i < 2000 && quiet < 100; ++i, usleep(1000)) {
        const std::size_t now = taken().size();
        quiet = now == sent && now > 0 ? quiet + 1 : 0;
        sent = now;
    }
    const std::vector<int> sizes = batches();
    ASSERT_GT(sizes.size(), 7u);
    std::size_t answered = 0;
    for (std::size_t i = 0; i < 7; ++i) answered += static_cast<std::size_t>(sizes[i]);
    EXPECT_GT(*std::max_element(sizes.begin() + 7, sizes.end()), 1) << "no batch of several lines under way";
    serviceWith("");  // the next instance answers
    const pid_t service = servicePid();
    ASSERT_GT(service, 0);
    ASSERT_EQ(::kill(service, SIGKILL), 0);
    for (int i = 300; i < 400; ++i) fmt("n" + std::to_string(i));
    deliverAll();
    EXPECT_EQ(velq::brokerCounts().kept, 0u);
    EXPECT_EQ(velq::brokerCounts().dropped, before.dropped);
    EXPECT_GE(velq::brokerCounts().resent, before.resent + (sent - answered));
    std::vector<std::string> expected = numbered("n", 0, static_cast<int>(sent));
    const std::vector<std::string> rest = numbered("n", static_cast<int>(answered), 400);
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(taken(), expected);
}

// A service slow over each line (40 ms) is given batches it answers within the slow bound: no
// stall, no pause, nothing sent twice, where a first batch of 64 lines would have taken 2.5 s.
TEST_F(BrokerBatchTest, ServiceSlowOverEachLineIsGivenSmallBatches) {
    serviceWith("--slow 40");
    const velq::BrokerCounts before = velq::brokerCounts();
    heldBack([&] {
        for (int i = 0; i < 30; ++i) fmt("s" + std::to_string(i));
    });
    ASSERT_TRUE(velq::settleBrokerHandOffs(10000));  // as the worker goes by itself, not the last chance
    const velq::BrokerCounts after = velq::brokerCounts();
    EXPECT_EQ(after.kept, 0u);
    EXPECT_EQ(after.timedOut, before.timedOut);
    EXPECT_EQ(after.slow, before.slow);
    EXPECT_EQ(after.resent, before.resent);
    EXPECT_EQ(taken(), numbered("s", 0, 30));
}

// An older service, without LogMessages: the lines go a call each, in order, the refused one
// still settled by its refusal, and the process does not try batches on it again. In a child,
// which starts with the hand-off afresh and takes what it learns with it.
TEST_F(BrokerBatchTest, ServiceWithoutBatchesGetsACallPerLine) {
    serviceWith("--no-batch --refuse refuse-me");
    const pid_t child = fork();
    if (child == 0) {
        const velq::BrokerCounts before = velq::brokerCounts();
        for (const char* m : {"a", "refuse-me", "b"}) fmt(m);
        deliverAll();
        for (int i = 0; i < 100; ++i) fmt("n" + std::to_string(i));
        deliverAll();
        const velq::BrokerCounts after = velq::brokerCounts();
        // One connection given up for the unknown method, and one kept from then on.
        _exit(after.kept != 0 ? 2 : after.refused != before.refused + 1 ? 3 : after.connections - before.connections > 2 ? 4 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<std::string> expected{"a", "refuse-me", "b"};
    const std::vector<std::string> rest = numbered("n", 0, 100);
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(taken(), expected);
    EXPECT_TRUE(batches().empty());
}

}  // namespace
