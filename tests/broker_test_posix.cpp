// The D-Bus side of the library's broker tests: a test service started by activation on a
// private bus standing in for the system bus; and what only this transport has to show.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <systemd/sd-bus.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "auxiliary/auxiliary.h"
#include "broker/broker_address.h"
#include "broker/broker_client.h"
#include "broker/broker_client_testing.h"
#include "broker_fixture.h"
#include "core/settings.h"
#include "perapp/log_fmt_ex.h"
#include "record/log_fmt.h"
#include "record/record_line.h"
#include "test_support.h"

namespace fs = std::filesystem;

void BrokerTest::SetUp() {
    state.core.appName = "App";
    writeConfig("[PublicConfig]\nLogPath=" + tmp.folder() + "logs\n[App]\nDirName=app\nLogLevel=trace\n"
                "[B]\nDirName=b\nLogLevel=trace\n");
    fs::create_directories(tmp.path() / "bus" / "services");
    // The unprivileged child must reach the bus socket and the log folder.
    fs::permissions(tmp.path(), fs::perms(0755));
    const fs::path service = fs::path(velq::platform::executablePath()).parent_path() / "test_broker_service";
    plainService_ = "[D-BUS Service]\nName=com.velq.LogBroker\nExec=" + service.string() + " " + recordFile().string();
    support::writeFile(serviceFile(), plainService_ + "\n");
    support::writeFile(tmp.path() / "bus" / "bus.conf",
                       "<busconfig><type>system</type><listen>unix:dir=" + (tmp.path() / "bus").string() +
                           "</listen><auth>EXTERNAL</auth><servicedir>" + (tmp.path() / "bus" / "services").string() +
                           "</servicedir><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/><allow receive_sender=\"*\"/>"
                           "<allow send_destination=\"*\"/></policy></busconfig>\n");
    ASSERT_NO_FATAL_FAILURE(startBus());
}

void BrokerTest::startBus(const fs::path& conf) {
    ASSERT_TRUE(daemon.start(conf));
    setenv("DBUS_SYSTEM_BUS_ADDRESS", daemon.address().c_str(), 1);
}

void BrokerTest::TearDown() {
    velq::resumeBrokerHandOffs();
    velq::discardKeptBrokerLines();
    daemon.stop();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

std::vector<std::string> BrokerTest::calls() {
    std::vector<std::string> out;
    if (fs::exists(recordFile())) out = support::readWrittenLines(recordFile());
    return out;
}

const char* const BrokerTest::kRefusedMessage = "refused";

void BrokerTest::serviceWith(const std::string& options) {
    support::writeFile(serviceFile(), plainService_ + " " + options + "\n");
    ASSERT_TRUE(daemon.reload());
}

pid_t BrokerTest::servicePid() const { return daemon.ownerPid(VELQ_BROKER_BUS); }

void BrokerTest::serviceAnswersLate(int answerMs) { serviceWith("--slow " + std::to_string(answerMs)); }

void BrokerTest::serviceRefuses(const char* word) { serviceWith(std::string("--refuse ") + word); }

// Killed, the service is started again by the next call, on a new connection.
void BrokerTest::reachServiceAnew() {
    const pid_t pid = servicePid();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
}

std::vector<BrokerTest::Unanswering> BrokerTest::unansweringServices() {
    return {{"hung", [this] { serviceWith("--hang"); }, true},
            {"dead",
             [this] {
                 support::writeFile(serviceFile(), "[D-BUS Service]\nName=com.velq.LogBroker\nExec=/bin/false\n");
                 ASSERT_TRUE(daemon.reload());
             },
             false}};
}

void BrokerTest::answerAgain() {}

namespace {

using support::kSep;

TEST_F(BrokerTest, UnprivilegedProcessHandsTheLineOver) {
    record("written by root");  // makes the folder and a file only root may write
    ASSERT_TRUE(fs::exists(folder() + "demo.log"));
    pid_t child = fork();
    if (child == 0) {
        support::becomeUnprivileged();
        record("refused");
        velq::finishBrokerHandOffs();  // as logTermainal does: _exit runs no exit handler
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto pid = static_cast<uint32_t>(child);
    EXPECT_EQ(calls(), (std::vector<std::string>{"logInit|demo", "LogFmtMessage|App|demo|" + lineOf("refused", pid, pid)}));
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
    const auto received = handed();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].rfind("LogFmtMessage|App|demo|", 0), 0u);
    EXPECT_EQ(support::readFile(folder() + "other.log"), "");
}

// A line the service could not be reached for is kept, and goes first once it is there.
TEST_F(BrokerTest, LineForAnAbsentServiceGoesWhenItIsThere) {
    const fs::path file = tmp.path() / "bus" / "services" / "com.velq.LogBroker.service";
    const std::string exec = support::readFile(file);
    struct Case {
        const char* name;
        std::function<void()> makeAbsent, makePresent;
    };
    // In this order: the service the first case starts stays on the bus.
    const Case cases[] = {
        {"bus without the service",
         [&] {
             fs::remove(file);
             ASSERT_TRUE(daemon.reload());
         },
         [&] {
             support::writeFile(file, exec);
             ASSERT_TRUE(daemon.reload());
         }},
        // The bus goes away under the kept connection, and comes back at another address.
        {"no bus", [&] { daemon.stop(); },
         [&] {
             ASSERT_NO_FATAL_FAILURE(startBus());
         }},
    };
    fs::create_directories(folder() + "demo.log");
    const uint32_t pid = velq::platform::processId(), tid = velq::platform::threadId();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t seen = calls().size();  // a service started by the case before writes on
        auto newCalls = [&] {
            auto all = calls();
            return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())), all.end());
        };
        const velq::BrokerCounts before = velq::brokerCounts();
        c.makeAbsent();
        record("kept");
        velq::settleBrokerHandOffs();
        EXPECT_TRUE(newCalls().empty());
        EXPECT_EQ(velq::brokerCounts().timedOut, before.timedOut);  // an absent service is no reason to pause
        EXPECT_EQ(velq::brokerCounts().kept, 1u);
        c.makePresent();
        record("next");
        velq::settleBrokerHandOffs();
        // One logInit per log name and connection; the line kept goes first.
        EXPECT_EQ(newCalls(), (std::vector<std::string>{"logInit|demo", "LogFmtMessage|App|demo|" + lineOf("kept", pid, tid),
                                                     "LogFmtMessage|App|demo|" + lineOf("next", pid, tid)}));
        EXPECT_EQ(velq::brokerCounts().kept, 0u);
    }
}


// A service that owns the name but never answers costs no caller a wait: the worker takes it as
// stalled once the bound has gone by without an answer, lets the connection go and pauses.
// Nothing is sent during the pause; every line is kept, none taken and none lost, and once the
// pause is over the oldest goes first, alone.
TEST_F(BrokerTest, StalledServiceCostsNoCallerAWaitAndLosesNothing) {
    serviceWith("--hang");
    fs::create_directories(folder() + "demo.log");
    const velq::BrokerCounts before = velq::brokerCounts();

    EXPECT_LT(timed("stalled"), 0.5);
    EXPECT_LT(timed("behind it"), 0.5);
    ASSERT_TRUE(velq::settleBrokerHandOffs());
    EXPECT_EQ(velq::brokerCounts().timedOut, before.timedOut + 1);
    // Taken by the service, never answered; the calls behind the first of a connection wait for
    // an answer from the instance they are to go to.
    const std::vector<std::string> first{"logInit|demo"};
    EXPECT_EQ(calls(), first);

    EXPECT_LT(timed("during the pause"), 0.5);
    ASSERT_TRUE(velq::settleBrokerHandOffs());
    EXPECT_EQ(velq::brokerCounts().skipped, before.skipped + 1);
    EXPECT_EQ(calls(), first);  // nothing sent in the pause

    testhost::setTick(100000 + velq::kBrokerPauseMs);  // the pause is over: the oldest is tried again
    EXPECT_LT(timed("after the pause"), 0.5);
    ASSERT_TRUE(velq::settleBrokerHandOffs());
    EXPECT_EQ(velq::brokerCounts().timedOut, before.timedOut + 2);
    std::vector<std::string> again = first;
    again.insert(again.end(), {"logInit|demo"});
    EXPECT_EQ(calls(), again);
    EXPECT_EQ(velq::brokerCounts().kept, 4u);  // none taken, none lost
    velq::resumeBrokerHandOffs();
    velq::discardKeptBrokerLines();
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
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.5);
    ASSERT_TRUE(velq::settleBrokerHandOffs());
    EXPECT_EQ(velq::brokerCounts().timedOut, before.timedOut + 1);
    close(listener);
    velq::resumeBrokerHandOffs();
    velq::discardKeptBrokerLines();
}


// The first record meets a service that is still starting: its hand-off runs out of time, and
// it and the records after it are kept and delivered, in order, once the service is there.
TEST_F(BrokerTest, ColdStartStallsThenLosesNoRecord) {
    fs::create_directories(folder() + "demo.log");
    serviceWith("--start-after 1500");
    const uint32_t pid = velq::platform::processId(), tid = velq::platform::threadId();
    const velq::BrokerCounts before = velq::brokerCounts();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_LT(timed("first"), 0.5);
    ASSERT_TRUE(velq::settleBrokerHandOffs());
    EXPECT_EQ(velq::brokerCounts().timedOut, before.timedOut + 1);
    for (const char* m : {"second", "third", "fourth"}) EXPECT_LT(timed(m), 0.5);
    ASSERT_TRUE(velq::settleBrokerHandOffs());
    EXPECT_TRUE(messagesTaken().empty());
    EXPECT_EQ(velq::brokerCounts().kept, 4u);
    // The service is up about 1.5 s after it was asked for; the pause ends 5 s after the first.
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2000)) usleep(50000);
    testhost::setTick(100000 + velq::kBrokerPauseMs);
    record("fifth");
    ASSERT_TRUE(velq::settleBrokerHandOffs());
    EXPECT_EQ(messagesTaken(), expected({"first", "second", "third", "fourth", "fifth"}, pid, tid));
    EXPECT_EQ(velq::brokerCounts().kept, 0u);
    EXPECT_EQ(velq::brokerCounts().dropped, before.dropped);
}

// A process that ends right after its only record, while the service is still starting, does
// not take the record with it: exit gives it a last chance.
TEST_F(BrokerTest, ProcessEndingRightAfterItsRecordLosesNothing) {
    fs::create_directories(folder() + "demo.log");
    struct Case {
        const char* name;
        const char* options;
    };
    for (const Case& c : {Case{"starting", "--start-after 1500"}, Case{"slow", "--slow 300"}}) {
        SCOPED_TRACE(c.name);
        fs::remove(recordFile());
        serviceWith(c.options);
        std::fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            record("the only one");
            record("and one more");  // kept for the pause that follows a slow or late answer
            std::exit(0);            // exit handlers run, as at the end of main
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        auto pid = static_cast<uint32_t>(child);
        EXPECT_EQ(messagesTaken(), expected({"the only one", "and one more"}, pid, pid));
        daemon.stop();  // ends the service: the next case's is started afresh
        ASSERT_NO_FATAL_FAILURE(startBus());
    }
}

// What is kept for an absent service is bounded by count and by size: the oldest lines go first,
// counted, and the newest are the ones delivered once the service is there.
TEST_F(BrokerTest, KeptLinesAreBoundedOldestDroppedFirst) {
    fs::create_directories(folder() + "demo.log");
    struct Case {
        const char* name;
        int records;
        std::size_t messageBytes;
    };
    const Case cases[] = {{"by count", static_cast<int>(velq::kBrokerKeptLines) + 8, 10},
                          {"by size", 140, 9000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t seen = calls().size();
        const velq::BrokerCounts before = velq::brokerCounts();
        daemon.stop();  // the kept connection goes with the bus
        for (int i = 0; i < c.records; ++i) record((std::to_string(i) + " " + std::string(c.messageBytes, 'm')).c_str());
        const velq::BrokerCounts after = velq::brokerCounts();
        EXPECT_LE(after.kept, velq::kBrokerKeptLines);
        EXPECT_GT(after.dropped, before.dropped);
        EXPECT_EQ(after.kept + (after.dropped - before.dropped), static_cast<uint64_t>(c.records));
        if (c.messageBytes > 1000) {
            EXPECT_LE(after.kept * c.messageBytes, velq::kBrokerKeptBytes);
        }

        ASSERT_NO_FATAL_FAILURE(startBus());
        velq::finishBrokerHandOffs();
        for (int i = 0; i < 5 && velq::brokerCounts().kept > 0; ++i) velq::finishBrokerHandOffs();
        ASSERT_EQ(velq::brokerCounts().kept, 0u);
        auto all = calls();
        std::vector<std::string> messages;
        for (std::size_t i = seen; i < all.size(); ++i)
            if (all[i].rfind("LogFmtMessage|", 0) == 0) messages.push_back(all[i]);
        ASSERT_EQ(messages.size(), after.kept);
        const uint64_t firstKept = after.dropped - before.dropped;
        EXPECT_NE(messages.front().find("[" + std::to_string(firstKept) + " m"), std::string::npos);
        EXPECT_NE(messages.back().find("[" + std::to_string(c.records - 1) + " m"), std::string::npos);
    }
}


// Threads that are refused at once share one thread handing lines over: each line arrives once,
// each thread's in the order it wrote them.
TEST_F(BrokerTest, ConcurrentRefusalsArriveOnceEachInOrder) {
    fs::create_directories(folder("b") + "demo.log");
    constexpr int kThreads = 4, kRecords = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            velq::LoggerState own;
            own.core.configPath = velq::configFilePath(state);
            for (int i = 0; i < kRecords; ++i)
                support::logFmtEx(own, "B", {"demo", "main.cpp", 9, "Fn", 1, 5}, "t%d n%d", t, i);
        });
    for (std::thread& t : threads) t.join();
    velq::finishBrokerHandOffs();  // what the last drainer's time left behind
    EXPECT_EQ(velq::brokerCounts().kept, 0u);
    std::vector<int> next(kThreads, 0);
    int total = 0;
    for (const std::string& call : calls()) {
        if (call.rfind("LogOneMessage|B|demo|", 0) != 0) continue;
        int t = -1, i = -1;
        const std::size_t at = call.rfind("[t");
        ASSERT_NE(at, std::string::npos) << call;
        ASSERT_EQ(std::sscanf(call.c_str() + at, "[t%d n%d]", &t, &i), 2) << call;
        ASSERT_TRUE(t >= 0 && t < kThreads) << call;
        EXPECT_EQ(i, next[t]) << call;
        next[t] = i + 1;
        ++total;
    }
    EXPECT_EQ(total, kThreads * kRecords);
}


#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// ThreadSanitizer ends a child that starts a thread after a fork of a process with threads, and
// this AddressSanitizer's allocator is not fork-safe (a child's allocation can wait for good on a
// lock a thread of the parent held): the hand-off's worker in a fork child is tested without them.
constexpr bool kForkChildMayStartThreads = false;
#else
constexpr bool kForkChildMayStartThreads = true;
#endif
#if defined(__SANITIZE_ADDRESS__)
// This AddressSanitizer's checks trip over the forced unwind of a cancelled thread.
constexpr bool kThreadsMayBeCancelled = false;
#else
constexpr bool kThreadsMayBeCancelled = true;
#endif

// What the hand-off keeps across the troubles a service and a host make: the service killed
// mid-flood, a refusal, fork, descriptors closed under it, a bus filling up with connections
// that never authenticate.
class KeptConnectionTest : public BrokerTest {
protected:
    // Each message of the LogFmtMessage calls taken, in order.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const std::string& call : calls()) {
            // A record cut short by a kill was never answered: it is sent again whole.
            if (call.rfind("LogFmtMessage|App|demo|", 0) != 0 || call.back() != ']') continue;
            const std::size_t at = call.rfind("] [");
            out.push_back(call.substr(at + 3, call.size() - at - 4));
        }
        return out;
    }
    void SetUp() override {
        BrokerTest::SetUp();
        fs::create_directories(folder() + "demo.log");
    }
};

// Killed -9 while lines are on their way, the service is started again by the next call; every
// line reaches it, each first in the order written (a line whose answer the death took may
// come twice), and none is given up.
TEST_F(KeptConnectionTest, ServiceKilledMidFloodLosesNoLine) {
    constexpr int kRounds = 4, kPerRound = 300;
    const velq::BrokerCounts before = velq::brokerCounts();
    int kills = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::size_t taken = messages().size();
        for (int i = 0; i < kPerRound; ++i) record(("n" + std::to_string(round * kPerRound + i)).c_str());
        // Killed once some are answered, while the rest are under way.
        for (int i = 0; i < 500 && messages().size() < taken + 20; ++i) usleep(1000);
        if (const pid_t pid = servicePid(); pid > 0 && ::kill(pid, SIGKILL) == 0) ++kills;
        deliverAll();  // what the bound keeps is kept: a round at a time stays within it
    }
    EXPECT_EQ(kills, kRounds);
    EXPECT_EQ(velq::brokerCounts().kept, 0u);
    EXPECT_EQ(velq::brokerCounts().dropped, before.dropped);
    std::vector<int> firsts;
    std::vector<bool> seen(kRounds * kPerRound, false);
    for (const std::string& m : messages()) {
        const int n = std::stoi(m.substr(1));
        ASSERT_TRUE(n >= 0 && n < kRounds * kPerRound) << m;
        if (!seen[n]) firsts.push_back(n);
        seen[n] = true;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
    EXPECT_TRUE(std::is_sorted(firsts.begin(), firsts.end()));
}

// Children forked while other threads hand lines off start without the parent's connection and
// lines: none waits on what the parent's threads held, and each one's own line arrives.
TEST_F(KeptConnectionTest, ForkWhileThreadsHandOffLeavesChildrenTheirOwn) {
    if (!kForkChildMayStartThreads) GTEST_SKIP() << "the sanitizer cannot follow a fork child that starts threads";
    record("parent");
    velq::settleBrokerHandOffs();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            velq::LoggerState own;
            own.core.configPath = velq::configFilePath(state);
            own.core.appName = "App";
            for (int i = 0; !stop; ++i) {
                velq::logFmt(own, {"demo", "main.cpp", 9, "Fn", 1, 5}, "t%d %d", t, i);
                if (i % 64 == 63) usleep(1000);  // within what the service takes
            }
        });
    constexpr int kChildren = 40;
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        const pid_t child = fork();
        if (child == 0) {
            alarm(5);  // a child that hangs dies of it
            record(("child " + std::to_string(c)).c_str());
            velq::finishBrokerHandOffs();
            _exit(velq::brokerCounts().kept == 0 ? 0 : 1);
        }
        children.push_back(child);
        usleep(2000);
    }
    int hung = 0, undelivered = 0;
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        if (WIFSIGNALED(status)) ++hung;
        else if (WEXITSTATUS(status) != 0) ++undelivered;
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    deliverAll();
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(undelivered, 0);
    const std::vector<std::string> all = messages();
    for (int c = 0; c < kChildren; ++c)
        EXPECT_EQ(std::count(all.begin(), all.end(), "child " + std::to_string(c)), 1) << c;
}

// A host that closes every descriptor it did not open, and maybe opens files of its own under
// the same numbers: the hand-off never writes into them, and its next line arrives on a
// connection of its own.
TEST_F(KeptConnectionTest, HostClosingItsDescriptorsGetsNoLineOfOurs) {
    if (!kForkChildMayStartThreads) GTEST_SKIP() << "the sanitizer cannot follow a fork child that starts threads";
    struct Case {
        const char* name;
        bool reused;
    };
    for (const Case& c : {Case{"closed", false}, Case{"closed and taken by the host's files", true}}) {
        SCOPED_TRACE(c.name);
        const fs::path hostFiles = tmp.path() / "host";
        fs::create_directories(hostFiles);
        const std::string after = std::string("after, ") + c.name;
        const pid_t child = fork();
        if (child == 0) {
            record("before");
            velq::settleBrokerHandOffs();
            if (velq::brokerCounts().kept != 0) _exit(2);
            ::close_range(3, ~0U, 0);
            if (c.reused)
                for (int i = 0; i < 8; ++i)
                    if (::open((hostFiles / std::to_string(i)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600) < 0) _exit(3);
            record(after.c_str());
            velq::finishBrokerHandOffs();
            _exit(velq::brokerCounts().kept == 0 ? 0 : 4);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::vector<std::string> all = messages();
        EXPECT_EQ(std::count(all.begin(), all.end(), after), 1);
        for (const auto& entry : fs::directory_iterator(hostFiles)) EXPECT_EQ(fs::file_size(entry.path()), 0u) << entry.path();
        fs::remove_all(hostFiles);
    }
}

// A caller thread cancelled in the middle of its records takes nothing of the hand-off with it:
// the lines it queued go, and so do the lines of the threads after it.
TEST_F(KeptConnectionTest, CancelledCallerLeavesTheHandOffWhole) {
    if (!kThreadsMayBeCancelled) GTEST_SKIP() << "the sanitizer cannot follow a cancelled thread";
    struct Flood {
        velq::LoggerState* state;
        static void* run(void* self) {
            for (int i = 0;; ++i)
                velq::logFmt(*static_cast<Flood*>(self)->state, {"demo", "main.cpp", 9, "Fn", 1, 5}, "cancelled %d", i);
            return nullptr;
        }
    } flood{&state};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, Flood::run, &flood), 0);
    usleep(20000);
    pthread_cancel(thread);
    void* result = nullptr;
    pthread_join(thread, &result);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    record("after the cancel");
    deliverAll();
    const std::vector<std::string> all = messages();
    EXPECT_EQ(std::count(all.begin(), all.end(), "after the cancel"), 1);
    EXPECT_EQ(velq::brokerCounts().kept, 0u);
}

// A process connected before another account fills the bus with connections that never
// authenticate is not shut out: its connection is kept, and its records all arrive, while a
// newcomer cannot get through.
TEST_F(KeptConnectionTest, ConnectionsThatNeverAuthenticateDoNotShutOutAConnectedCaller) {
    // The system bus's limits: 64 incomplete connections at once, 5 s each.
    const fs::path conf = tmp.path() / "bus" / "bus.conf";
    std::string text = support::readFile(conf);
    text.insert(text.find("<policy"), "<limit name=\"max_incomplete_connections\">64</limit>"
                                       "<limit name=\"auth_timeout\">5000</limit>");
    support::writeFile(conf, text);
    daemon.stop();
    ASSERT_NO_FATAL_FAILURE(startBus(conf));
    record("before the attack");
    velq::settleBrokerHandOffs();
    ASSERT_EQ(velq::brokerCounts().kept, 0u);

    std::string path = daemon.address().substr(daemon.address().find("path=") + 5);
    path = path.substr(0, path.find(','));
    std::atomic<bool> stop{false};
    std::thread attacker([&] {
        // As another account would: 200 plain connects, each made again when the bus drops it.
        std::vector<int> held(200, -1);
        while (!stop) {
            for (int& fd : held) {
                char byte;
                if (fd >= 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) != 0) continue;  // still held
                if (fd >= 0) ::close(fd);
                fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un where{};
                where.sun_family = AF_UNIX;
                std::strncpy(where.sun_path, path.c_str(), sizeof where.sun_path - 1);
                ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
            }
            usleep(1000);
        }
        for (int fd : held) ::close(fd);
    });
    usleep(200000);
    // A newcomer meets the full bus.
    const pid_t newcomer = fork();
    if (newcomer == 0) {
        alarm(2);  // one that never gets through its authentication ends here
        sd_bus* bus = nullptr;
        sd_bus_message* reply = nullptr;
        const bool through = sd_bus_open_system(&bus) >= 0 && sd_bus_set_method_call_timeout(bus, 1000000) >= 0 &&
                             sd_bus_call_method(bus, VELQ_BROKER_BUS, VELQ_BROKER_PATH, VELQ_BROKER_INTERFACE, "Probe",
                                                nullptr, &reply, "") >= 0;
        _exit(through ? 1 : 0);
    }
    for (int i = 0; i < 80; ++i) record(("during the attack " + std::to_string(i)).c_str());
    velq::settleBrokerHandOffs();
    int status = 0;
    waitpid(newcomer, &status, 0);
    stop = true;
    attacker.join();
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "the newcomer got through: no attack";
    const std::vector<std::string> all = messages();
    int arrived = 0;
    for (int i = 0; i < 80; ++i) arrived += static_cast<int>(std::count(all.begin(), all.end(), "during the attack " + std::to_string(i)));
    EXPECT_EQ(arrived, 80);
}

}  // namespace
