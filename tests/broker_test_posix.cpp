// Refused lines reach a real broker service over a private bus standing in for the system bus.
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "auxiliary/auxiliary.h"
#include "broker/broker_client.h"
#include "core/settings.h"
#include "perapp/log_fmt_ex.h"
#include "record/log_fmt.h"
#include "record/record_line.h"
#include "test_support.h"

namespace {

using support::kSep;
namespace fs = std::filesystem;

class BrokerTest : public support::LoggerFixture {
protected:
    void SetUp() override {
        state.appName = "App";
        writeConfig("[PublicConfig]\nLogPath=" + tmp.folder() + "logs\n[App]\nDirName=app\nLogLevel=trace\n"
                    "[B]\nDirName=b\nLogLevel=trace\n");
        fs::create_directories(tmp.path() / "bus" / "services");
        // The unprivileged child must reach the bus socket and the log folder.
        fs::permissions(tmp.path(), fs::perms(0755));
        const fs::path service = fs::path(velq::platform::executablePath()).parent_path() / "test_broker_service";
        support::writeFile(tmp.path() / "bus" / "services" / "com.velq.LogBroker.service",
                           "[D-BUS Service]\nName=com.velq.LogBroker\nExec=" + service.string() + " " +
                               recordFile().string() + "\n");
        support::writeFile(tmp.path() / "bus" / "bus.conf",
                           "<busconfig><type>system</type><listen>unix:dir=" + (tmp.path() / "bus").string() +
                               "</listen><auth>EXTERNAL</auth><servicedir>" + (tmp.path() / "bus" / "services").string() +
                               "</servicedir><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/><allow receive_sender=\"*\"/>"
                               "<allow send_destination=\"*\"/></policy></busconfig>\n");
        ASSERT_TRUE(daemon.start(tmp.path() / "bus" / "bus.conf"));
        setenv("DBUS_SYSTEM_BUS_ADDRESS", daemon.address().c_str(), 1);
    }
    void TearDown() override {
        daemon.stop();
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    fs::path recordFile() const { return tmp.path() / "calls.txt"; }
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        if (fs::exists(recordFile())) out = support::readLines(recordFile());
        return out;
    }
    std::string folder(const char* app = "app") const { return tmp.folder() + "logs" + kSep + app + kSep; }
    void record(const char* message) { velq::logFmt(state, {"demo", "main.cpp", 9, "Fn", 1, 5}, "%s", message); }
    std::string lineOf(const std::string& message, uint32_t pid, uint32_t tid) const {
        const std::string host = velq::processName();
        return velq::buildRecordLine({{2024, 3, 5, 14, 7, 9, 42}, 1, 5, host, pid, tid, "main.cpp", 9,
                                      "Fn", message},
                                     false);
    }

    support::PrivateBus daemon;
};

TEST_F(BrokerTest, FolderAtTheLogPathHandsTheLineOver) {
    fs::create_directories(folder() + "demo.log");
    record("refused");
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "logInit|demo",
                           "LogOneMessage|App|demo|" +
                               lineOf("refused", velq::platform::processId(), velq::platform::threadId())}));
}

TEST_F(BrokerTest, UnprivilegedProcessHandsTheLineOver) {
    record("written by root");  // makes the folder and a file only root may write
    ASSERT_TRUE(fs::exists(folder() + "demo.log"));
    pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(3);
        record("refused");
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto pid = static_cast<uint32_t>(child);
    EXPECT_EQ(calls(), (std::vector<std::string>{"logInit|demo", "LogOneMessage|App|demo|" + lineOf("refused", pid, pid)}));
}

TEST_F(BrokerTest, LogFmtExNamesTheCallsApplication) {
    fs::create_directories(folder("b") + "demo.log");
    velq::LoggerState fresh;
    fresh.configPath = velq::configFilePath(state);
    support::logFmtEx(fresh, "B", {"demo", "main.cpp", 9, "Fn", 1, 5}, "%s", "refused");
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "logInit|demo",
                           "LogOneMessage|B|demo|" +
                               lineOf("refused", velq::platform::processId(), velq::platform::threadId())}));
}

TEST_F(BrokerTest, RefusedTradeLineGoesToTheTradeMethod) {
    const std::string path = tmp.folder() + "trade" + kSep + "t.log";
    fs::create_directories(path);
    writeConfig("[QOJConfig]\nTradeLogPath=" + path + "\n");
    velq::logTradeInfo(state, "BUY 1");
    EXPECT_EQ(calls(), (std::vector<std::string>{"logInit|qoj_trade", "logTrade|BUY 1"}));
}

// logOneItem writes where it may and hands nothing over, whether the file is refused as a folder
// or by its rights.
TEST_F(BrokerTest, OneItemNeverHandsOff) {
    fs::create_directories(folder() + "raw.log");
    velq::logOneItem(state, "App", "raw", "refused");
    support::writeFile(folder() + "other.log", "");
    fs::permissions(folder() + "other.log", fs::perms(0444));
    ASSERT_EQ(support::runUnprivileged([&] { velq::logOneItem(state, "App", "other", "refused too"); }), 0);
    fs::create_directories(folder() + "demo.log");
    record("handed over");  // the service is reachable: a refused logFmt record arrives
    const auto received = calls();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].rfind("LogOneMessage|App|demo|", 0), 0u);
    EXPECT_EQ(support::readFile(folder() + "other.log"), "");
}

TEST_F(BrokerTest, NoBusDropsTheLineQuietly) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + tmp.folder() + "no-bus").c_str(), 1);
    fs::create_directories(folder() + "demo.log");
    record("lost");
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(velq::brokerCounts().timedOut, 0u);  // a missing bus is no reason to pause
}

TEST_F(BrokerTest, BusWithoutTheServiceDropsTheLineQuietly) {
    fs::remove(tmp.path() / "bus" / "services" / "com.velq.LogBroker.service");
    ASSERT_TRUE(daemon.reload());  // the service is no longer known
    fs::create_directories(folder() + "demo.log");
    record("lost");
    EXPECT_TRUE(calls().empty());
}

}  // namespace

namespace {

// A service that owns the name but never answers costs one refused record at most the hand-off's
// bound, and the records after it nothing for the pause.
TEST_F(BrokerTest, StalledServiceCostsOneBoundedWaitThenPauses) {
    const fs::path file = tmp.path() / "bus" / "services" / "com.velq.LogBroker.service";
    const std::string exec = support::readFile(file);
    support::writeFile(file, exec.substr(0, exec.size() - 1) + " --hang\n");
    ASSERT_TRUE(daemon.reload());
    fs::create_directories(folder() + "demo.log");
    const velq::BrokerCounts before = velq::brokerCounts();

    auto timed = [&](const char* message) {
        const auto start = std::chrono::steady_clock::now();
        record(message);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    EXPECT_LT(timed("stalled"), 2.0);
    EXPECT_EQ(velq::brokerCounts().timedOut, before.timedOut + 1);
    EXPECT_LT(timed("skipped"), 0.5);
    EXPECT_EQ(velq::brokerCounts().skipped, before.skipped + 1);
    // What the service took, once it has taken it (a loaded machine may start it late).
    auto taken = [&](std::size_t count) {
        for (int i = 0; i < 100 && calls().size() < count; ++i) usleep(20000);
        return calls();
    };
    EXPECT_EQ(taken(1), (std::vector<std::string>{"logInit|demo"}));  // the second never reached the bus

    testhost::setTick(100000 + velq::kBrokerPauseMs);  // the pause is over: the next record tries again
    EXPECT_LT(timed("tried again"), 2.0);
    EXPECT_EQ(velq::brokerCounts().timedOut, before.timedOut + 2);
    EXPECT_EQ(taken(2), (std::vector<std::string>{"logInit|demo", "logInit|demo"}));
    velq::resumeBrokerHandOffs();
}

// The one deadline covers the whole hand-off, the connection's own stages included: here a "bus"
// takes the connection and never says a word.
TEST_F(BrokerTest, SilentBusCostsOneBoundedWait) {
    const std::string path = tmp.folder() + "silent";
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::strncpy(where.sun_path, path.c_str(), sizeof where.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
    fs::create_directories(folder() + "demo.log");
    const velq::BrokerCounts before = velq::brokerCounts();
    const auto start = std::chrono::steady_clock::now();
    record("unheard");
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
    EXPECT_EQ(velq::brokerCounts().timedOut, before.timedOut + 1);
    close(listener);
    velq::resumeBrokerHandOffs();
}

}  // namespace
