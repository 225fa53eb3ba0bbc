// Refused lines reach a real automation server registered in the test's Wine prefix.
#include <windows.h>
#include <objbase.h>

#include <sstream>
#include <thread>

#include "auxiliary/auxiliary.h"
#include "core/settings.h"
#include "perapp/log_fmt_ex.h"
#include "record/log_fmt.h"
#include "record/record_line.h"
#include "test_support.h"
#include "broker/broker_address.h"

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
    }

    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        state.appName = "App";
        writeConfig("[PublicConfig]\nLogPath=" + tmp.folder() + "logs\n[App]\nDirName=app\nLogLevel=trace\n"
                    "[B]\nDirName=b\nLogLevel=trace\n");
        calls();  // forget what earlier tests left
    }
    void TearDown() override { CoUninitialize(); }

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
        return velq::buildRecordLine({{2024, 3, 5, 14, 7, 9, 42}, 1, 5, host, velq::platform::processId(),
                                      velq::platform::threadId(), "main.cpp", 9, "Fn", message},
                                     false);
    }

    static HMODULE broker;
    static int(__stdcall* take)(char*, int);
};

HMODULE BrokerTest::broker = nullptr;
int(__stdcall* BrokerTest::take)(char*, int) = nullptr;

TEST_F(BrokerTest, FolderAtTheLogPathHandsTheLineOver) {
    fs::create_directories(folder() + "demo.log");
    record("refused \xE9t\xE9");  // bytes of the ANSI code page survive the wide conversion
    EXPECT_EQ(calls(), (std::vector<std::string>{"logInit|demo", "LogOneMessage|App|demo|" + lineOf("refused \xE9t\xE9")}));
}

TEST_F(BrokerTest, LogFmtExNamesTheCallsApplication) {
    fs::create_directories(folder("b") + "demo.log");
    support::logFmtEx(state, "B", {"demo", "main.cpp", 9, "Fn", 1, 5}, "%s", "refused");
    EXPECT_EQ(calls(), (std::vector<std::string>{"logInit|demo", "LogOneMessage|B|demo|" + lineOf("refused")}));
}

TEST_F(BrokerTest, RefusedTradeLineGoesToTheTradeMethod) {
    const std::string path = tmp.folder() + "trade" + kSep + "t.log";
    fs::create_directories(path);
    writeConfig("[QOJConfig]\nTradeLogPath=" + path + "\n");
    velq::logTradeInfo(state, "BUY 1");
    EXPECT_EQ(calls(), (std::vector<std::string>{"logInit|qoj_trade", "logTrade|BUY 1"}));
}

TEST_F(BrokerTest, ThreadOutsideAnyApartmentDropsTheLine) {
    fs::create_directories(folder() + "demo.log");
    std::thread([&] { record("lost"); }).join();
    EXPECT_TRUE(calls().empty());
}

}  // namespace
