// Refused lines reach a broker service, the same over either transport.
#include <algorithm>
#include <chrono>
#include <thread>

#include "auxiliary/auxiliary.h"
#include "broker/broker_client.h"
#include "broker/broker_client_testing.h"
#include "broker_fixture.h"
#include "core/settings.h"
#include "perapp/log_fmt_ex.h"
#include "record/log_fmt.h"
#include "record/record_line.h"

std::vector<std::string> BrokerTest::handed() {
    velq::settleBrokerHandOffs();
    return calls();
}

std::vector<std::string> BrokerTest::messagesTaken() {
    std::vector<std::string> out;
    for (const std::string& call : calls())
        if (call.rfind("LogFmtMessage|", 0) == 0) out.push_back(call);
    return out;
}

std::vector<std::string> BrokerTest::messagesTaken(std::size_t count) {
    for (int i = 0; i < 200 && messagesTaken().size() < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return messagesTaken();
}

std::string BrokerTest::lineOf(const std::string& message, uint32_t pid, uint32_t tid) const {
    const std::string host = velq::processName();
    return support::recordLine({{2024, 3, 5, 14, 7, 9, 42}, 1, 5, host, pid, tid, "main.cpp", 9, "Fn"}, message, false);
}

std::string BrokerTest::lineOf(const std::string& message) const {
    return lineOf(message, velq::platform::processId(), velq::platform::threadId());
}

std::vector<std::string> BrokerTest::expected(std::initializer_list<const char*> messages, uint32_t pid,
                                              uint32_t tid) const {
    std::vector<std::string> out;
    for (const char* m : messages) out.push_back("LogFmtMessage|App|demo|" + lineOf(m, pid, tid));
    return out;
}

std::vector<std::string> BrokerTest::expected(std::initializer_list<const char*> messages) const {
    return expected(messages, velq::platform::processId(), velq::platform::threadId());
}

void BrokerTest::record(const char* message) {
    velq::logFmt(state, {"demo", "main.cpp", 9, "Fn", 1, 5}, "%s", message);
}

double BrokerTest::timed(const char* message) {
    const auto start = std::chrono::steady_clock::now();
    record(message);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BrokerTest::deliverAll() {
    for (int i = 0; i < 10 && velq::brokerCounts().kept > 0; ++i) velq::finishBrokerHandOffs();
    velq::settleBrokerHandOffs();
}

namespace {

using support::kSep;
namespace fs = std::filesystem;

TEST_F(BrokerTest, FolderAtTheLogPathHandsTheLineOver) {
    fs::create_directories(folder() + "demo.log");
    record(kRefusedMessage);
    EXPECT_EQ(handed(), (std::vector<std::string>{"logInit|demo", "LogFmtMessage|App|demo|" + lineOf(kRefusedMessage)}));
}

TEST_F(BrokerTest, LogFmtExNamesTheCallsApplication) {
    fs::create_directories(folder("b") + "demo.log");
    velq::LoggerState fresh;
    fresh.core.configPath = velq::configFilePath(state);
    support::logFmtEx(fresh, "B", {"demo", "main.cpp", 9, "Fn", 1, 5}, "%s", "refused");
    EXPECT_EQ(handed(), (std::vector<std::string>{"logInit|demo", "LogOneMessage|B|demo|" + lineOf("refused")}));
}

TEST_F(BrokerTest, RefusedTradeLineGoesToTheTradeMethod) {
    const std::string path = tmp.folder() + "trade" + kSep + "t.log";
    fs::create_directories(path);
    writeConfig("[QOJConfig]\nTradeLogPath=" + path + "\n");
    velq::logTradeInfo(state, "BUY 1");
    EXPECT_EQ(handed(), (std::vector<std::string>{"logInit|qoj_trade", "logTrade|BUY 1"}));
}

// A service that answers every call, but late, pauses hand-offs as a stalled one does: the
// records after the slow one are kept, not waited for, and go once the pause is over, the oldest
// first and alone while the answers stay slow.
TEST_F(BrokerTest, SlowAnswerPausesAndKeepsTheLinesAfterIt) {
    fs::create_directories(folder() + "demo.log");
    serviceAnswersLate(300);  // 300 ms a call: within the bound, over a quarter of it
    const velq::BrokerCounts before = velq::brokerCounts();
    EXPECT_LT(timed("slow"), 0.5);
    ASSERT_TRUE(velq::settleBrokerHandOffs());
    EXPECT_EQ(velq::brokerCounts().slow, before.slow + 1);
    EXPECT_EQ(velq::brokerCounts().timedOut, before.timedOut);
    EXPECT_LT(timed("kept"), 0.5);
    ASSERT_TRUE(velq::settleBrokerHandOffs());
    EXPECT_EQ(velq::brokerCounts().skipped, before.skipped + 1);
    EXPECT_EQ(messagesTaken(), expected({"slow"}));

    // After the pause the oldest goes first; still slow, so the newer one waits for the next.
    testhost::setTick(100000 + velq::kBrokerPauseMs);
    EXPECT_LT(timed("after the pause"), 0.5);
    ASSERT_TRUE(velq::settleBrokerHandOffs());
    EXPECT_EQ(velq::brokerCounts().slow, before.slow + 2);
    EXPECT_EQ(messagesTaken(), expected({"slow", "kept"}));
    EXPECT_EQ(velq::brokerCounts().kept, 1u);

    // The last chance at the end takes what is left, slow or not.
    velq::finishBrokerHandOffs();
    EXPECT_EQ(messagesTaken(), expected({"slow", "kept", "after the pause"}));
    EXPECT_EQ(velq::brokerCounts().kept, 0u);
    EXPECT_EQ(velq::brokerCounts().dropped, before.dropped);
}

// The service's refusal is its answer: the line is not sent again, neither at once nor to the
// service reached anew; the lines around it go, in order.
TEST_F(BrokerTest, RefusedLineIsNeverSentAgain) {
    fs::create_directories(folder() + "demo.log");
    serviceRefuses("refuse-me");
    const velq::BrokerCounts before = velq::brokerCounts();
    for (const char* m : {"a", "refuse-me", "b"}) record(m);
    velq::settleBrokerHandOffs();
    ASSERT_NO_FATAL_FAILURE(reachServiceAnew());
    record("c");
    deliverAll();
    EXPECT_EQ(messagesTaken(), expected({"a", "refuse-me", "b", "c"}));
    EXPECT_EQ(velq::brokerCounts().refused, before.refused + 1);
    EXPECT_EQ(velq::brokerCounts().kept, 0u);
}

// No record holds its caller longer than the bound, whatever the service does, even when more
// records come than can be kept: a caller waits for room only while the service answers, and a
// call that does not come back is left behind with its worker.
TEST_F(BrokerTest, NoCallerWaitsLongerThanTheBound) {
    fs::create_directories(folder() + "demo.log");
    for (const Unanswering& c : unansweringServices()) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(c.make());
        const velq::BrokerCounts before = velq::brokerCounts();
        const int records = static_cast<int>(velq::kBrokerKeptLines) + 100;
        double slowest = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < records; ++i) {
            const auto begun = std::chrono::steady_clock::now();
            record(("flood " + std::to_string(i)).c_str());
            slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
        }
        const double all = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(slowest, 1.1);
        EXPECT_LT(all, 2.5);  // one bounded wait at most, not one per record
        const velq::BrokerCounts after = velq::brokerCounts();
        EXPECT_LE(after.kept, velq::kBrokerKeptLines);
        EXPECT_EQ(after.kept + after.dropped - before.dropped, before.kept + static_cast<uint64_t>(records));
        velq::settleBrokerHandOffs();
        if (c.stalls) {
            EXPECT_EQ(velq::brokerCounts().timedOut, before.timedOut + 1);
        }
        EXPECT_LE(velq::brokerCounts().kept, velq::kBrokerKeptLines);
        answerAgain();
        velq::discardKeptBrokerLines();
        velq::resumeBrokerHandOffs();
    }
}

}  // namespace
