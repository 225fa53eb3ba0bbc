// The real broker service (velqlog-broker.exe), registered in the test's Wine prefix with
// /RegServer and started by COM activation, writing the lines handed to it.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <tlhelp32.h>

#include <chrono>
#include <map>
#include <thread>

#include "auxiliary/auxiliary.h"
#include "broker/broker_client.h"
#include "broker/broker_client_testing.h"
#include "core/settings.h"
#include "machine_config.h"
#include "record/log_fmt.h"
#include "record/record_line.h"
#include "test_support.h"
#include "broker/broker_address.h"

namespace {

using support::kSep;
namespace fs = std::filesystem;

const CLSID kBrokerClass = VELQ_BROKER_CLSID_FIELDS;

class BrokerServiceTest : public support::LoggerFixture {
protected:
    static fs::path serviceLog() { return fs::temp_directory_path() / "velqlog-broker-test.log"; }

    static void SetUpTestSuite() {
        std::error_code ec;
        fs::remove(serviceLog(), ec);
        // The test double of the library's own tests may have an in-process registration here.
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, VELQ_BROKER_CLASS_KEY);
        ASSERT_EQ(support::Child("velqlog-broker", {"/RegServer", "--log", serviceLog().string(), "--idle-seconds", "1",
                                                    "--rate", "20", "--burst", "100", "--report-seconds", "1"})
                      .wait(),
                  0);
    }
    // Running servers of the broker's class, by their program's name.
    static int serversRunning(const char* program) {
        int n = 0;
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        PROCESSENTRY32 entry = {};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
            n += lstrcmpiA(entry.szExeFile, program) == 0;
        CloseHandle(snapshot);
        return n;
    }
    virtual bool warmUp() const { return true; }

    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        state.appName = "App";
        state.configPath = machineConfigFile().string();  // the one the service reads
        support::writeFile(machineConfigFile(),
                           "[PublicConfig]\nLogPath=" + tmp.folder() + "logs\nLogFileMaxSize=1000\n"
                           "[App]\nDirName=app\nLogLevel=trace\n[B]\nDirName=b\nLogLevel=trace\n"
                           "[QOJConfig]\nTradeLogPath=" + tmp.folder() + "trade" + kSep + "t.log\n");
        velq::resumeBrokerHandOffs();
        // Wine takes about as long as the hand-off's bound to start a server: start it without one.
        if (warmUp()) {
            ASSERT_EQ(call(L"logInit", {"warm-up"}), "");
        }
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove(machineConfigFile(), ec);
        CoUninitialize();
    }

    std::string folder(const char* app) const { return tmp.folder() + "logs" + kSep + app + kSep; }
    // A record line of this process, as the library hands it over (without its line feed).
    static std::string recordOf(const std::string& message, uint32_t pid = velq::platform::processId()) {
        return velq::buildRecordLine({{2024, 3, 5, 14, 7, 9, 42}, 1, 5, velq::processName(), pid,
                                      velq::platform::threadId(), "main.cpp", 9, "Fn", message},
                                     false);
    }

    // One call to the service from this thread; empty when it was written, else the refusal.
    // answer receives a string the method returns.
    static std::string call(const wchar_t* method, std::initializer_list<std::string> args,
                            std::string* answer = nullptr) {
        IDispatch* dispatch = nullptr;
        HRESULT hr = CoCreateInstance(kBrokerClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                                      reinterpret_cast<void**>(&dispatch));
        if (FAILED(hr)) return "not created " + std::to_string(hr);
        LPOLESTR names[] = {const_cast<LPOLESTR>(method)};
        DISPID id = 0;
        std::string out;
        if (FAILED(dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) out = "unknown name";
        std::vector<VARIANT> values(args.size());
        std::size_t slot = args.size();
        for (const std::string& arg : args) {
            VARIANT& v = values[--slot];
            VariantInit(&v);
            v.vt = VT_BSTR;
            int n = MultiByteToWideChar(CP_ACP, 0, arg.data(), static_cast<int>(arg.size()), nullptr, 0);
            v.bstrVal = SysAllocStringLen(nullptr, n);
            MultiByteToWideChar(CP_ACP, 0, arg.data(), static_cast<int>(arg.size()), v.bstrVal, n);
        }
        if (out.empty()) {
            DISPPARAMS params = {values.data(), nullptr, static_cast<UINT>(values.size()), 0};
            EXCEPINFO exception = {};
            VARIANT result;
            VariantInit(&result);
            hr = dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, &exception,
                                  nullptr);
            if (answer && result.vt == VT_BSTR && result.bstrVal)
                for (const wchar_t* c = result.bstrVal; *c; ++c) *answer += static_cast<char>(*c);
            VariantClear(&result);
            if (hr == DISP_E_EXCEPTION && exception.bstrDescription) {
                for (const wchar_t* c = exception.bstrDescription; *c; ++c) out += static_cast<char>(*c);
            } else if (FAILED(hr)) {
                out = "failed " + std::to_string(hr);
            }
            SysFreeString(exception.bstrDescription);
            SysFreeString(exception.bstrSource);
            SysFreeString(exception.bstrHelpFile);
        }
        for (VARIANT& v : values) VariantClear(&v);
        dispatch->Release();
        return out;
    }

    // The sum of a counter over the service's summaries, once it has reached at least expected.
    static int reported(const std::string& counter, int expected) {
        int sum = 0;
        for (int i = 0; i < 50; ++i) {
            const std::string log = support::readFile(serviceLog());
            sum = 0;
            for (std::size_t at = 0; (at = log.find(counter + "=", at)) != std::string::npos; at += counter.size() + 1)
                sum += std::atoi(log.c_str() + at + counter.size() + 1);
            if (sum >= expected) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return sum;
    }
};

TEST_F(BrokerServiceTest, HandedLinesAreWrittenAsADirectWriterWould) {
    const std::string first = recordOf("refused \xE9t\xE9");  // bytes of the ANSI code page survive the trip
    velq::forwardRecord("App", "demo", first.c_str());
    const std::string second = recordOf("for B");
    velq::forwardRecord("B", "demo", second.c_str());
    velq::forwardTrade("qoj_trade", "BUY 1 \xE9");
    EXPECT_EQ(velq::brokerCounts().timedOut, 0u);
    EXPECT_EQ(support::readFile(folder("app") + "demo.log"), first + "\r\n");
    EXPECT_EQ(support::readFile(folder("b") + "demo.log"), second + "\r\n");
    EXPECT_EQ(support::readFile(tmp.path() / "trade" / "t.log"), "BUY 1 \xE9\r\n");
}

TEST_F(BrokerServiceTest, FullFileMovesToTheNextArchiveFirst) {
    // The limit is floored to 102400 bytes as logFmtEx floors it.
    const std::string full = std::string(102398, 'x') + "\r\n";
    support::writeFile(folder("app") + "demo.log", full);
    support::writeFile(folder("app") + "demo_00001.log", "older\r\n");
    const std::string line = recordOf("after the full one");
    velq::forwardRecord("App", "demo", line.c_str());
    EXPECT_EQ(support::readFile(folder("app") + "demo.log"), line + "\r\n");
    EXPECT_EQ(support::readFile(folder("app") + "demo_00002.log"), full);
    EXPECT_EQ(support::readFile(folder("app") + "demo_00001.log"), "older\r\n");
}

// Under Wine every process runs as one account, so a log the caller may not write refuses the
// service too: the record goes all the way to it, and the refusal is counted in its log.
TEST_F(BrokerServiceTest, RefusedRecordReachesTheService) {
    fs::create_directories(folder("app") + "refused.log");
    const int before = reported("write-failed", 0);
    velq::logFmt(state, {"refused", "main.cpp", 9, "Fn", 1, 5}, "%s", "refused");
    EXPECT_EQ(velq::brokerCounts().timedOut, 0u);
    EXPECT_EQ(reported("write-failed", before + 1), before + 1);
}

// Direct writers and brokered ones of one log, through rotations, in two processes.
TEST_F(BrokerServiceTest, MixedWritersKeepEveryRecordOnce) {
    constexpr int kWriters = 4, kRecords = 30;
    const std::string padding(1000, 'p');
    velq::initialise(state, "App");
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            for (int i = 0; i < kRecords; ++i) {
                const std::string message = "w" + std::to_string(w) + "-" + std::to_string(i) + padding;
                if (w % 2 == 0) {
                    velq::logFmt(state, {"mix", "main.cpp", 9, "Fn", 1, 5}, "%s", message.c_str());
                } else {
                    velq::forwardRecord("App", "mix", recordOf(message).c_str());
                }
            }
            CoUninitialize();
        });
    for (auto& t : writers) t.join();
    velq::terminate(state);
    std::map<std::string, int> seen;
    int files = 0;
    for (const std::string& name : support::listFolder(folder("app"))) {
        if (name.compare(0, 3, "mix") != 0) continue;
        ++files;
        for (const std::string& line : support::readLines(folder("app") + name)) {
            const std::size_t open = line.rfind("] [");
            ASSERT_NE(open, std::string::npos);
            ++seen[line.substr(open + 3, line.size() - open - 4)];
        }
    }
    EXPECT_GT(files, 1);  // it rotated
    EXPECT_EQ(seen.size(), std::size_t{kWriters * kRecords});
    for (const auto& [message, times] : seen) EXPECT_EQ(times, 1) << message.substr(0, 8);
}

TEST_F(BrokerServiceTest, RefusesWhatItMustNotWrite) {
    const std::string mine = recordOf("mine");
    std::string otherProgram = mine;
    otherProgram.replace(otherProgram.find("[pid(") + 5, velq::processName().size(), "lsass.exe");
    const std::string huge(10 << 20, 'a');
    struct Case {
        const char* what;
        std::string app, logName, line;
        const char* verdict;
    } cases[] = {
        {"own record", "App", "demo", mine, ""},
        {"another pid", "App", "demo", recordOf("not mine", velq::platform::processId() + 4), "forged-pid"},
        {"no record line", "App", "demo", "just text", "not-a-record"},
        {"parent folder in the name", "App", "..\\demo", mine, "bad-name"},
        {"separator in the name", "App", "a/b", mine, "bad-name"},
        {"backslash in the name", "App", "a\\b", mine, "bad-name"},
        {"drive in the name", "App", "C:demo", mine, "bad-name"},
        {"device name", "App", "CON", mine, "bad-name"},
        {"empty name", "App", "", mine, "bad-name"},
        {"name over 255 bytes", "App", std::string(256, 'n'), mine, "bad-name"},
        {"application that climbs", "..\\..\\escape", "demo", mine, "bad-name"},
        {"two lines", "App", "demo", mine + "\r\n" + mine, "bad-line"},
        {"10 MiB line", "App", "demo", mine + huge, "bad-line"},
        {"another program's name", "App", "demo", otherProgram, "forged-name"},
        {"ESC", "App", "demo", recordOf("\x1b]0;owned\x07"), "bad-line"},
        {"BS", "App", "demo", recordOf("a\bb"), "bad-line"},
        {"VT", "App", "demo", recordOf("a\vb"), "bad-line"},
        {"DEL", "App", "demo", recordOf("a\x7f"), "bad-line"},
    };
    for (const Case& c : cases) EXPECT_EQ(call(L"LogOneMessage", {c.app, c.logName, c.line}), c.verdict) << c.what;
    EXPECT_EQ(call(L"logTrade", {huge}), "bad-line");
    EXPECT_EQ(call(L"logInit", {"a\\b"}), "bad-name");
    EXPECT_EQ(call(L"logTrade", {"BUY \x1b[2J"}), "bad-line");
    // Probe answers the version and writes nothing.
    std::string version;
    EXPECT_EQ(call(L"Probe", {}, &version), "");
    EXPECT_EQ(version, VELQLOG_VERSION);
    EXPECT_EQ(support::readFile(folder("app") + "demo.log"), mine + "\r\n");
    std::vector<std::string> everything;
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path()))
        everything.push_back(fs::relative(entry.path(), tmp.path()).string());
    std::sort(everything.begin(), everything.end());
    EXPECT_EQ(everything, (std::vector<std::string>{"logs", "logs\\app", "logs\\app\\demo.log"}));
}

TEST_F(BrokerServiceTest, FloodIsBoundedAndCountedInTheServiceLog) {
    const int before = reported("rate-limited", 0);
    const std::string line = recordOf("flood");
    int written = 0, limited = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 300; ++i) {
        const std::string verdict = call(L"LogOneMessage", {"App", "demo", line});
        written += verdict.empty();
        limited += verdict == "rate-limited";
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(written + limited, 300);
    EXPECT_GT(limited, 0);
    EXPECT_LE(written, 150 + static_cast<int>(50 * seconds) + 1);
    EXPECT_EQ(support::readLines(folder("app") + "demo.log").size(), static_cast<std::size_t>(written));
    EXPECT_EQ(reported("rate-limited", before + limited), before + limited);
}

// A server leaves once it has been idle for its time; one reached at that moment must not take
// the line with it.
TEST_F(BrokerServiceTest, ServerLeavingWhenIdleLosesNoLine) {
    // The suite's server leaves after 1 s without a call: each record is handed over about then,
    // just before, at or just after the moment it gives up its class.
    std::vector<std::string> expected;
    for (int delay = 970; delay <= 1010; delay += 5) {
        ASSERT_EQ(call(L"logInit", {"warm-up"}), "");  // a server that has just been called
        Sleep(delay);
        velq::resumeBrokerHandOffs();  // a new server under Wine can take longer than the bound
        expected.push_back(recordOf("after " + std::to_string(delay) + " ms"));
        velq::forwardRecord("App", "demo", expected.back().c_str());
    }
    // A hand-off that ran out of time is still carried out by its worker.
    std::vector<std::string> lines;
    for (int i = 0; i < 100 && lines.size() < expected.size(); ++i, Sleep(100))
        if (fs::exists(folder("app") + "demo.log")) lines = support::readLines(folder("app") + "demo.log");
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

// Without a server running, for tests that bring their own.
class NoServerTest : public BrokerServiceTest {
protected:
    bool warmUp() const override { return false; }
    // Only a test server may answer: the real one is unregistered and left to go idle.
    void withoutTheRealServer() {
        ASSERT_EQ(support::Child("velqlog-broker", {"/UnregServer"}).wait(), 0);
        for (int i = 0; i < 100 && serversRunning("velqlog-broker.exe") > 0; ++i) Sleep(100);
        ASSERT_EQ(serversRunning("velqlog-broker.exe"), 0);
    }
    double timed(const char* message) {
        const auto start = std::chrono::steady_clock::now();
        velq::forwardRecord("App", "demo", recordOf(message).c_str());
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

// A server that takes the call and never answers costs one refused record at most the hand-off's
// bound, and the records after it nothing for the pause.
TEST_F(NoServerTest, StalledServiceCostsOneBoundedWaitThenPauses) {
    ASSERT_NO_FATAL_FAILURE(withoutTheRealServer());
    const fs::path ready = tmp.path() / "ready", stop = tmp.path() / "stop";
    support::Child hung("hung_broker", {ready.string(), stop.string()});
    ASSERT_TRUE(support::waitForFile(ready));
    const velq::BrokerCounts before = velq::brokerCounts();
    EXPECT_LT(timed("stalled"), 2.0);
    EXPECT_EQ(velq::brokerCounts().timedOut, before.timedOut + 1);
    EXPECT_LT(timed("skipped"), 0.5);
    EXPECT_EQ(velq::brokerCounts().skipped, before.skipped + 1);
    testhost::setTick(100000 + velq::kBrokerPauseMs);  // the pause is over: the next record tries again
    // Tried, not skipped: bounded again, whether the stalled server takes it or its busy
    // transport turns it away at once.
    EXPECT_LT(timed("tried again"), 2.0);
    EXPECT_EQ(velq::brokerCounts().skipped, before.skipped + 1);
    support::writeFile(stop, "stop");
    EXPECT_EQ(hung.wait(), 0);
    SetUpTestSuite();  // registered again for the tests after this one
}

// A server in another process that answers every call, but 100 ms late (400 ms a hand-off),
// pauses hand-offs as a stalled one does: the record after it is kept, not waited for.
TEST_F(NoServerTest, SlowServerPausesHandOffs) {
    ASSERT_NO_FATAL_FAILURE(withoutTheRealServer());
    const fs::path ready = tmp.path() / "ready", stop = tmp.path() / "stop";
    support::Child slow("hung_broker", {ready.string(), stop.string(), "100"});
    ASSERT_TRUE(support::waitForFile(ready));
    const velq::BrokerCounts before = velq::brokerCounts();
    EXPECT_LT(timed("slow"), 2.0);
    EXPECT_EQ(velq::brokerCounts().slow, before.slow + 1);
    EXPECT_EQ(velq::brokerCounts().timedOut, before.timedOut);
    EXPECT_LT(timed("kept"), 0.2);
    EXPECT_EQ(velq::brokerCounts().skipped, before.skipped + 1);
    EXPECT_EQ(velq::brokerCounts().kept, 1u);
    support::writeFile(stop, "stop");
    EXPECT_EQ(slow.wait(), 0);
    velq::discardKeptBrokerLines();
    SetUpTestSuite();  // registered again for the tests after this one
}

// A thread that never joined a COM apartment gets its line written too, by a server that is
// not running yet when the line is handed over (its start may take longer than the bound).
TEST_F(NoServerTest, ThreadOutsideAnyApartmentGetsItsLineWritten) {
    std::string line;
    std::thread([&] {
        line = recordOf("from a thread without COM");
        velq::forwardRecord("App", "demo", line.c_str());
    }).join();
    for (int i = 0; i < 100 && !fs::exists(folder("app") + "demo.log"); ++i) Sleep(100);
    velq::finishBrokerHandOffs();
    EXPECT_EQ(support::readFile(folder("app") + "demo.log"), line + "\r\n");
}

}  // namespace
