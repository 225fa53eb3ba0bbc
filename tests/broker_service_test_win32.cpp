// The COM side of the real broker service's tests: velqlog-broker.exe, registered in the test's
// prefix with /RegServer and started by COM activation, writing the lines handed to it; and what
// only this transport has to show.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <tlhelp32.h>

#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "auxiliary/auxiliary.h"
#include "broker/broker_address.h"
#include "broker/broker_client.h"
#include "broker/broker_client_testing.h"
#include "broker_service_fixture.h"
#include "core/settings.h"
#include "machine_config.h"
#include "record/log_fmt.h"
#include "record/record_line.h"
#include "test_support.h"

namespace {

using support::kSep;
namespace fs = std::filesystem;

const CLSID kBrokerClass = VELQ_BROKER_CLSID_FIELDS;

fs::path suiteLog() { return fs::temp_directory_path() / "velqlog-broker-test.log"; }
// How the suite registers the service: it leaves after 1 s without a call.
std::vector<std::string> registration() {
    return {"/RegServer", "--log", suiteLog().string(), "--idle-seconds", "1", "--report-seconds", "1"};
}

}  // namespace

fs::path BrokerServiceTest::serviceLog() const { return suiteLog(); }

// The service's system root is the prefix's drive, as this process's own is.
std::string BrokerServiceTest::serviceSystemRoot() { return "C:\\"; }

bool BrokerServiceTest::transportFile(const std::string&) { return false; }

void BrokerServiceTest::noServerLeft() {
    for (int i = 0; i < 100 && serversRunning("velqlog-broker.exe") > 0; ++i) Sleep(100);
    // One still running is held by a client that was killed holding its object (a test that ran
    // out of time): Wine never lets it go. Ended here, it cannot fail the tests after that one.
    if (serversRunning("velqlog-broker.exe") > 0) endServers("velqlog-broker.exe");
    ASSERT_EQ(serversRunning("velqlog-broker.exe"), 0);
}

void BrokerServiceTest::unregistered() {
    velq::finishBrokerHandOffs();  // the library's worker lets its object go: the server may leave
    ASSERT_EQ(support::Child("velqlog-broker", {"/UnregServer"}).wait(), 0);
    ASSERT_NO_FATAL_FAILURE(noServerLeft());
}

void BrokerServiceTest::registerAnew(const std::vector<std::string>& options) {
    ASSERT_NO_FATAL_FAILURE(unregistered());
    std::vector<std::string> args = registration();
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_EQ(support::Child("velqlog-broker", args).wait(), 0);
}

void BrokerServiceTest::SetUpTestSuite() {
    std::error_code ec;
    fs::remove(suiteLog(), ec);
    // The test double of the library's own tests may have an in-process registration here.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, VELQ_BROKER_CLASS_KEY);
    ASSERT_EQ(support::Child("velqlog-broker", registration()).wait(), 0);
}

void BrokerServiceTest::restartService(const std::string& options) {
    std::vector<std::string> args;
    std::istringstream words(options);
    for (std::string word; words >> word;) args.push_back(word);
    restarted_ = true;
    registerAnew(args);
}

// The processes a snapshot lists are this prefix's: separate prefixes share nothing.
std::vector<unsigned long> BrokerServiceTest::serverPids(const char* program) {
    std::vector<unsigned long> pids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        if (lstrcmpiA(entry.szExeFile, program) == 0) pids.push_back(entry.th32ProcessID);
    CloseHandle(snapshot);
    return pids;
}

int BrokerServiceTest::serversRunning(const char* program) { return static_cast<int>(serverPids(program).size()); }

void BrokerServiceTest::endServers(const char* program) {
    for (DWORD pid : serverPids(program)) {
        HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
        if (!process) continue;
        TerminateProcess(process, 137);
        WaitForSingleObject(process, 5000);
        CloseHandle(process);
    }
}

void BrokerServiceTest::SetUp() {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    state.core.appName = "App";
    state.core.configPath = machineConfigFile().string();  // the one the service reads
    configure();
    velq::resumeBrokerHandOffs();
    // Wine takes about as long as the hand-off's bound to start a server: start it without one.
    // A server the test before re-registered leaves as its registration changed, and Wine may
    // refuse an activation that meets it leaving: the warm-up tries again, briefly.
    if (warmUp()) {
        std::string warmed = call(velq::kBrokerInit, {"warm-up"});
        for (int i = 0; i < 20 && warmed.rfind("not created", 0) == 0; ++i, Sleep(250))
            warmed = call(velq::kBrokerInit, {"warm-up"});
        ASSERT_EQ(warmed, "");
    }
}

void BrokerServiceTest::TearDown() {
    // The suite's own service for the tests after this one.
    if (restarted_) registerAnew({});
    std::error_code ec;
    fs::remove(machineConfigFile(), ec);
    CoUninitialize();
}

std::string BrokerServiceTest::recordOf(const std::string& message, uint32_t pid) {
    return "[2024-03-05 14:07:09.042] [loglevel=error!] [status=0x00000005] <<===>> [pid(" +
           std::string(velq::processName()) + ":" + std::to_string(pid) + ") tid(" +
           std::to_string(velq::platform::threadId()) + ")] [main.cpp(9)] [Fn] [" + message + "]";
}

// Every process here runs as one account: the record is handed over as the library hands over
// one its log refused.
std::string BrokerServiceTest::recordRefused(const std::string& message) {
    const std::string line = recordOf(message);
    velq::forwardRecord("App", "demo", line.c_str());
    velq::finishBrokerHandOffs();  // handed over by the library's worker: done once answered
    return line;
}

bool BrokerServiceTest::writeMixed(int writers, int records, const std::function<std::string(int w, int i)>& message) {
    velq::initialise(state, "App");
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            for (int i = 0; i < records; ++i) {
                const std::string text = message(w, i);
                if (w % 2 == 0) velq::logFmt(state, {"mix", "main.cpp", 9, "Fn", 1, 5}, "%s", text.c_str());
                else velq::forwardRecord("App", "mix", recordOf(text).c_str());
            }
            CoUninitialize();
        });
    for (auto& t : threads) t.join();
    velq::finishBrokerHandOffs();
    velq::terminate(state);
    return velq::brokerCounts().timedOut == 0;
}

std::string BrokerServiceTest::call(const velq::BrokerMethod& method, std::initializer_list<std::string> args,
                                    std::string* answer) {
    IDispatch* dispatch = nullptr;
    HRESULT hr = CoCreateInstance(kBrokerClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                                  reinterpret_cast<void**>(&dispatch));
    if (FAILED(hr)) return "not created " + std::to_string(hr);
    LPOLESTR names[] = {const_cast<LPOLESTR>(method.wideName)};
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

namespace {

TEST_F(BrokerServiceTest, HandedLinesAreWrittenAsADirectWriterWould) {
    const std::string first = recordOf("refused \xE9t\xE9");  // bytes of the ANSI code page survive the trip
    velq::forwardRecord("App", "demo", first.c_str());
    const std::string second = recordOf("for B");
    velq::forwardRecord("B", "demo", second.c_str());
    velq::forwardTrade("qoj_trade", "BUY 1 \xE9");
    velq::finishBrokerHandOffs();
    EXPECT_EQ(velq::brokerCounts().timedOut, 0u);
    EXPECT_EQ(support::readFile(folder("app") + "demo.log"), first + "\r\n");
    EXPECT_EQ(support::readFile(folder("b") + "demo.log"), second + "\r\n");
    EXPECT_EQ(support::readFile(tmp.path() / "trade" / "t.log"), "BUY 1 \xE9\r\n");
}

// Under Wine every process runs as one account, so a log the caller may not write refuses the
// service too: the record goes all the way to it, and the refusal is counted in its log.
TEST_F(BrokerServiceTest, RefusedRecordReachesTheService) {
    fs::create_directories(folder("app") + "refused.log");
    const int before = reported("write-failed", 0);
    velq::logFmt(state, {"refused", "main.cpp", 9, "Fn", 1, 5}, "%s", "refused");
    velq::finishBrokerHandOffs();
    EXPECT_EQ(velq::brokerCounts().timedOut, 0u);
    EXPECT_EQ(reported("write-failed", before + 1), before + 1);
}

// A server leaves once it has been idle for its time; one reached at that moment must not take
// the line with it.
TEST_F(BrokerServiceTest, ServerLeavingWhenIdleLosesNoLine) {
    // The suite's server leaves after 1 s without a call: each record is handed over about then,
    // just before, at or just after the moment it gives up its class.
    std::vector<std::string> expected;
    for (int delay = 970; delay <= 1010; delay += 5) {
        ASSERT_EQ(call(velq::kBrokerInit, {"warm-up"}), "");  // a server that has just been called
        Sleep(delay);
        velq::resumeBrokerHandOffs();  // a new server under Wine can take longer than the bound
        expected.push_back(recordOf("after " + std::to_string(delay) + " ms"));
        velq::forwardRecord("App", "demo", expected.back().c_str());
        velq::settleBrokerHandOffs();  // handed over by the library's worker before the next warm-up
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
    // Whatever the tests before left, no server runs when this one begins.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(BrokerServiceTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(noServerLeft());
    }
    // Only a test server may answer: the real one is unregistered and none of it left running.
    void withoutTheRealServer() { ASSERT_NO_FATAL_FAILURE(unregistered()); }
    // The test server stopped, and the real one registered again for the tests after this one.
    // No line is left to hand over first, and the worker has ended: else it would reach for the
    // real server as it is registered, and a process that ends while its worker is in the middle
    // of that activation never ends under Wine (its server left running, held by the killed test).
    void endWith(support::Child& server, const fs::path& stop) {
        velq::discardKeptBrokerLines();
        support::writeFile(stop, "stop");
        EXPECT_EQ(server.wait(), 0);
        velq::finishBrokerHandOffs();
        ASSERT_NO_FATAL_FAILURE(SetUpTestSuite());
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
    velq::settleBrokerHandOffs();  // the library's worker meets the stall, not the caller
    EXPECT_EQ(velq::brokerCounts().timedOut, before.timedOut + 1);
    EXPECT_LT(timed("skipped"), 0.5);
    EXPECT_EQ(velq::brokerCounts().skipped, before.skipped + 1);
    testhost::setTick(100000 + velq::kBrokerPauseMs);  // the pause is over: the next record tries again
    // Tried, not skipped: bounded again, whether the stalled server takes it or its busy
    // transport turns it away at once.
    EXPECT_LT(timed("tried again"), 2.0);
    EXPECT_EQ(velq::brokerCounts().skipped, before.skipped + 1);
    ASSERT_NO_FATAL_FAILURE(endWith(hung, stop));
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
    velq::settleBrokerHandOffs();  // the library's worker meets the slow answer, not the caller
    EXPECT_EQ(velq::brokerCounts().slow, before.slow + 1);
    EXPECT_EQ(velq::brokerCounts().timedOut, before.timedOut);
    EXPECT_LT(timed("kept"), 0.2);
    EXPECT_EQ(velq::brokerCounts().skipped, before.skipped + 1);
    EXPECT_EQ(velq::brokerCounts().kept, 1u);
    ASSERT_NO_FATAL_FAILURE(endWith(slow, stop));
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
