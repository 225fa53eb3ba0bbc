// Refused lines reach a real automation server registered in the test's Wine prefix.
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "auxiliary/auxiliary.h"
#include "broker/broker_client.h"
#include "broker/broker_client_testing.h"
#include "core/settings.h"
#include "perapp/log_fmt_ex.h"
#include "record/log_fmt.h"
#include "record/record_line.h"
#include "test_support.h"
#include "broker/broker_address.h"
#include "machine_config.h"

namespace {

using support::kSep;
namespace fs = std::filesystem;

constexpr char kClassKey[] = VELQ_BROKER_CLASS_KEY "\\InprocServer32";

class BrokerTest : public support::LoggerFixture {
protected:
    static void SetUpTestSuite() {
        const std::string dll =
            (fs::path(velq::platform::executablePath()).parent_path() / "testbroker.dll").string();
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kClassKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(dll.c_str()), DWORD(dll.size() + 1));
        const char model[] = "Both";
        RegSetValueExA(key, "ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(model), sizeof model);
        RegCloseKey(key);
        broker = LoadLibraryA(dll.c_str());
        ASSERT_TRUE(broker);
        take = reinterpret_cast<int(__stdcall*)(char*, int)>(reinterpret_cast<void*>(GetProcAddress(broker, "brokerTakeRecord")));
        ASSERT_TRUE(take);
        setDelays = reinterpret_cast<void(__stdcall*)(int, int)>(
            reinterpret_cast<void*>(GetProcAddress(broker, "brokerSetDelays")));
        ASSERT_TRUE(setDelays);
        refuse = reinterpret_cast<void(__stdcall*)(const char*)>(reinterpret_cast<void*>(GetProcAddress(broker, "brokerRefuse")));
        ASSERT_TRUE(refuse);
    }

    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        state.core.appName = "App";
        writeConfig("[PublicConfig]\nLogPath=" + tmp.folder() + "logs\n[App]\nDirName=app\nLogLevel=trace\n"
                    "[B]\nDirName=b\nLogLevel=trace\n");
        calls();  // forget what earlier tests left
    }
    void TearDown() override {
        setDelays(0, 0);
        refuse("");
        velq::finishBrokerHandOffs();  // no hand-off of this test left running into the next
        velq::resumeBrokerHandOffs();
        velq::discardKeptBrokerLines();
        CoUninitialize();
    }

    // The calls the server took once the hand-off worker has nothing more to do now.
    static std::vector<std::string> handed() {
        velq::settleBrokerHandOffs();
        return calls();
    }
    static std::vector<std::string> calls() {
        std::vector<char> buffer(1 << 20);
        int n = take(buffer.data(), static_cast<int>(buffer.size()));
        std::vector<std::string> out;
        std::istringstream in(std::string(buffer.data(), n > 0 ? n : 0));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::string folder(const char* app = "app") const { return tmp.folder() + "logs" + kSep + app + kSep; }
    void record(const char* message) { velq::logFmt(state, {"demo", "main.cpp", 9, "Fn", 1, 5}, "%s", message); }
    std::string lineOf(const std::string& message) const {
        const std::string host = velq::processName();
        return support::recordLine({{2024, 3, 5, 14, 7, 9, 42}, 1, 5, host, velq::platform::processId(),
                                      velq::platform::threadId(), "main.cpp", 9, "Fn"},
                                     message, false);
    }

    // The LogOneMessage calls received so far, accumulated across reads.
    std::vector<std::string> messagesTaken() {
        for (const std::string& call : calls())
            if (call.rfind("LogFmtMessage|", 0) == 0) taken_.push_back(call);
        return taken_;
    }
    // Waits (10 s at most) until count messages have been taken.
    std::vector<std::string> messagesTaken(std::size_t count) {
        for (int i = 0; i < 200 && messagesTaken().size() < count; ++i) Sleep(50);
        return messagesTaken();
    }
    std::vector<std::string> expected(std::initializer_list<const char*> messages) const {
        std::vector<std::string> out;
        for (const char* m : messages) out.push_back("LogFmtMessage|App|demo|" + lineOf(m));
        return out;
    }
    double timed(const char* message) {
        const auto start = std::chrono::steady_clock::now();
        record(message);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    static HMODULE broker;
    static int(__stdcall* take)(char*, int);
    static void(__stdcall* setDelays)(int startMs, int answerMs);
    static void(__stdcall* refuse)(const char* word);
    std::vector<std::string> taken_;
};

HMODULE BrokerTest::broker = nullptr;
int(__stdcall* BrokerTest::take)(char*, int) = nullptr;
void(__stdcall* BrokerTest::setDelays)(int, int) = nullptr;
void(__stdcall* BrokerTest::refuse)(const char*) = nullptr;

TEST_F(BrokerTest, FolderAtTheLogPathHandsTheLineOver) {
    fs::create_directories(folder() + "demo.log");
    record("refused \xE9t\xE9");  // bytes of the ANSI code page survive the wide conversion
    EXPECT_EQ(handed(), (std::vector<std::string>{"logInit|demo", "LogFmtMessage|App|demo|" + lineOf("refused \xE9t\xE9")}));
}

TEST_F(BrokerTest, LogFmtExNamesTheCallsApplication) {
    fs::create_directories(folder("b") + "demo.log");
    support::logFmtEx(state, "B", {"demo", "main.cpp", 9, "Fn", 1, 5}, "%s", "refused");
    EXPECT_EQ(handed(), (std::vector<std::string>{"logInit|demo", "LogOneMessage|B|demo|" + lineOf("refused")}));
}

TEST_F(BrokerTest, RefusedTradeLineGoesToTheTradeMethod) {
    const std::string path = tmp.folder() + "trade" + kSep + "t.log";
    fs::create_directories(path);
    writeConfig("[QOJConfig]\nTradeLogPath=" + path + "\n");
    velq::logTradeInfo(state, "BUY 1");
    EXPECT_EQ(handed(), (std::vector<std::string>{"logInit|qoj_trade", "logTrade|BUY 1"}));
}

// The hand-off runs on a worker of the library in an apartment of its own: whatever the calling
// thread did about COM, its refused records are delivered.
TEST_F(BrokerTest, EveryKindOfCallingThreadHandsTheLineOver) {
    fs::create_directories(folder() + "demo.log");
    struct Case {
        const char* name;
        bool initialise;
        DWORD model;
    };
    const Case cases[] = {{"never initialised COM", false, 0},
                          {"single-threaded apartment", true, COINIT_APARTMENTTHREADED},
                          {"multithreaded apartment", true, COINIT_MULTITHREADED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string expectedLine;
        std::thread([&] {
            const bool joined = c.initialise && SUCCEEDED(CoInitializeEx(nullptr, c.model));
            record(c.name);
            expectedLine = lineOf(c.name);  // of this thread
            if (joined) CoUninitialize();
        }).join();
        // One object, one logInit per log name: the first case's brings it.
        const std::vector<std::string> got = handed();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), "LogFmtMessage|App|demo|" + expectedLine);
    }
    EXPECT_EQ(velq::brokerCounts().kept, 0u);
}

// A server that answers every call, but late, pauses hand-offs as a stalled one does: the
// records after the slow one are kept, not waited for, and go once the pause is over.
TEST_F(BrokerTest, SlowAnswerPausesAndKeepsTheLinesAfterIt) {
    fs::create_directories(folder() + "demo.log");
    setDelays(0, 300);  // 300 ms a call: within the bound, over a quarter of it
    const velq::BrokerCounts before = velq::brokerCounts();
    EXPECT_LT(timed("slow"), 0.5);
    ASSERT_TRUE(velq::settleBrokerHandOffs());
    EXPECT_EQ(velq::brokerCounts().slow, before.slow + 1);
    EXPECT_EQ(velq::brokerCounts().timedOut, before.timedOut);
    EXPECT_LT(timed("kept"), 0.5);
    ASSERT_TRUE(velq::settleBrokerHandOffs());
    EXPECT_EQ(velq::brokerCounts().skipped, before.skipped + 1);
    EXPECT_EQ(messagesTaken(), expected({"slow"}));

    testhost::setTick(100000 + velq::kBrokerPauseMs);  // the oldest goes first, alone; still slow
    EXPECT_LT(timed("after the pause"), 0.5);
    ASSERT_TRUE(velq::settleBrokerHandOffs());
    EXPECT_EQ(velq::brokerCounts().slow, before.slow + 2);
    EXPECT_EQ(messagesTaken(), expected({"slow", "kept"}));
    EXPECT_EQ(velq::brokerCounts().kept, 1u);

    velq::finishBrokerHandOffs();  // the last chance takes what is left, slow or not
    EXPECT_EQ(messagesTaken(), expected({"slow", "kept", "after the pause"}));
    EXPECT_EQ(velq::brokerCounts().kept, 0u);
    testhost::setTick(100000);
}

// The first record meets a server that takes longer than the bound to start: no caller waits
// for it, and the records kept meanwhile follow the first, in order, once it is there.
TEST_F(BrokerTest, ColdStartLosesNoRecord) {
    fs::create_directories(folder() + "demo.log");
    setDelays(1500, 0);
    const velq::BrokerCounts before = velq::brokerCounts();
    for (const char* m : {"first", "second", "third"}) EXPECT_LT(timed(m), 0.5);
    EXPECT_EQ(messagesTaken(3), expected({"first", "second", "third"}));
    for (int i = 0; i < 100 && velq::brokerCounts().kept != 0; ++i) Sleep(50);
    EXPECT_EQ(velq::brokerCounts().kept, 0u);
    record("after the start");
    velq::settleBrokerHandOffs();
    EXPECT_EQ(messagesTaken(), expected({"first", "second", "third", "after the start"}));
    EXPECT_EQ(velq::brokerCounts().dropped, before.dropped);
}

// A plain caller that never initialises COM and ends right after its only record and
// logTermainal keeps the record, whether the server is running or still starting.
TEST_F(BrokerTest, CallerEndingRightAfterItsRecordLosesNothing) {
    fs::create_directories(folder() + "demo.log");
    fs::create_directories(machineConfigFile().parent_path());
    support::writeFile(machineConfigFile(),
                       "[PublicConfig]\nLogPath=" + tmp.folder() + "logs\n[App]\nDirName=app\nLogLevel=trace\n");
    const fs::path received = tmp.path() / "received.txt";
    SetEnvironmentVariableA("VELQ_TEST_BROKER_RECORD", received.string().c_str());
    struct Case {
        const char* name;
        const char* startMs;
    };
    for (const Case& c : {Case{"server running", "0"}, Case{"server starting", "1500"}}) {
        SCOPED_TRACE(c.name);
        SetEnvironmentVariableA("VELQ_TEST_BROKER_START_MS", c.startMs);
        std::error_code ec;
        fs::remove(received, ec);
        const std::string message = std::string("ending right after, ") + c.name;
        EXPECT_EQ(support::Child("broker_caller", {"App", "demo", message, "--terminate"}).wait(), 0);
        std::vector<std::string> lines;
        std::istringstream in(fs::exists(received) ? support::readFile(received) : "");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "logInit|demo");
        EXPECT_EQ(lines[1].rfind("LogFmtMessage|App|demo|", 0), 0u) << lines[1];
        const std::string tail = "[Fn] [" + message + "]";
        EXPECT_EQ(lines[1].substr(lines[1].size() - std::min(lines[1].size(), tail.size())), tail);
    }
    SetEnvironmentVariableA("VELQ_TEST_BROKER_RECORD", nullptr);
    SetEnvironmentVariableA("VELQ_TEST_BROKER_START_MS", nullptr);
    std::error_code ec;
    fs::remove(machineConfigFile(), ec);
}

// logTermainal's last chance: a process that ends right after its only record, while the server
// is still starting, waits for that hand-off (and hands over what is kept) before it goes.
TEST_F(BrokerTest, EndRightAfterTheRecordLosesNothing) {
    fs::create_directories(folder() + "demo.log");
    setDelays(1500, 0);
    record("the only one");
    record("and one more");  // kept for the pause
    EXPECT_TRUE(messagesTaken().empty());
    velq::finishBrokerHandOffs();
    EXPECT_EQ(messagesTaken(), expected({"the only one", "and one more"}));
}

// The server's refusal is its answer: the line is not sent again, neither at once nor with the
// next object; the lines around it go, in order.
TEST_F(BrokerTest, RefusedLineIsNeverSentAgain) {
    fs::create_directories(folder() + "demo.log");
    refuse("refuse-me");
    const velq::BrokerCounts before = velq::brokerCounts();
    for (const char* m : {"a", "refuse-me", "b"}) record(m);
    velq::settleBrokerHandOffs();
    record("c");  // after the object was let go: a new one
    velq::settleBrokerHandOffs();
    EXPECT_EQ(messagesTaken(), expected({"a", "refuse-me", "b", "c"}));
    EXPECT_EQ(velq::brokerCounts().refused, before.refused + 1);
    EXPECT_EQ(velq::brokerCounts().kept, 0u);
}

// A server whose calls do not come back holds no caller longer than the bound, even when more
// records come than can be kept: the worker held in the call is left behind.
TEST_F(BrokerTest, NoCallerWaitsLongerThanTheBound) {
    fs::create_directories(folder() + "demo.log");
    setDelays(0, 3000);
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
    EXPECT_LT(all, 2.5);
    velq::settleBrokerHandOffs();
    EXPECT_EQ(velq::brokerCounts().timedOut, before.timedOut + 1);
    EXPECT_LE(velq::brokerCounts().kept, velq::kBrokerKeptLines);
    setDelays(0, 0);
    Sleep(3500);  // the call left behind comes back, and its worker ends
    velq::discardKeptBrokerLines();
}

}  // namespace
