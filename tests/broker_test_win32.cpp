// The COM side of the library's broker tests: a test double registered in the Wine prefix as the
// broker's in-process automation server; and what only this transport has to show.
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
#include "broker_fixture.h"
#include "test_support.h"
#include "broker/broker_address.h"
#include "machine_config.h"

namespace fs = std::filesystem;

namespace {

constexpr char kClassKey[] = VELQ_BROKER_CLASS_KEY "\\InprocServer32";

// The double's steering calls.
HMODULE broker = nullptr;
int(__stdcall* take)(char*, int) = nullptr;
void(__stdcall* setDelays)(int startMs, int answerMs) = nullptr;
void(__stdcall* refuse)(const char* word) = nullptr;

}  // namespace

void BrokerTest::SetUpTestSuite() {
    const std::string dll = (fs::path(velq::platform::executablePath()).parent_path() / "testbroker.dll").string();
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

void BrokerTest::SetUp() {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    state.core.appName = "App";
    writeConfig("[PublicConfig]\nLogPath=" + tmp.folder() + "logs\n[App]\nDirName=app\nLogLevel=trace\n"
                "[B]\nDirName=b\nLogLevel=trace\n");
    calls();  // forget what earlier tests left
    taken_.clear();
}

void BrokerTest::TearDown() {
    setDelays(0, 0);
    refuse("");
    velq::finishBrokerHandOffs();  // no hand-off of this test left running into the next
    velq::resumeBrokerHandOffs();
    velq::discardKeptBrokerLines();
    CoUninitialize();
}

// The double hands over what it took since the last time it was asked: kept here for the test.
std::vector<std::string> BrokerTest::calls() {
    std::vector<char> buffer(1 << 20);
    int n = take(buffer.data(), static_cast<int>(buffer.size()));
    std::istringstream in(std::string(buffer.data(), n > 0 ? n : 0));
    for (std::string line; std::getline(in, line);) taken_.push_back(line);
    return taken_;
}

// Bytes of the ANSI code page survive the wide conversion.
const char* const BrokerTest::kRefusedMessage = "refused \xE9t\xE9";

void BrokerTest::serviceAnswersLate(int answerMs) { setDelays(0, answerMs); }

void BrokerTest::serviceRefuses(const char* word) { refuse(word); }

// The object is let go once the worker has nothing left: the next line goes to a new one.
void BrokerTest::reachServiceAnew() {}

std::vector<BrokerTest::Unanswering> BrokerTest::unansweringServices() {
    return {{"hung", [] { setDelays(0, 3000); }, true}};
}

void BrokerTest::answerAgain() {
    setDelays(0, 0);
    Sleep(3500);  // the call left behind comes back, and its worker ends
}

namespace {

using support::kSep;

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

}  // namespace
