// velqlog-broker.exe for Windows: the broker service as an out-of-process automation server.
//   velqlog-broker.exe /RegServer [options]   registers it machine-wide; the options are kept in
//                                             its command line (see parseOptions)
//   velqlog-broker.exe /UnregServer           removes the registration
//   velqlog-broker.exe -Embedding [options]   how COM starts it; it leaves once idle
#include <windows.h>
#include <objbase.h>
#include <rpc.h>
#include <rpcdcep.h>
#include <sddl.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "broker/broker_address.h"
#include "broker/broker_client.h"
#include "broker_service.h"
#include "com_object.h"
#include "core/settings.h"
#include "ground/ground.h"
#include "platform/platform.h"
#include "record/log_file.h"

namespace {

const CLSID kBrokerClass = VELQ_BROKER_CLSID_FIELDS;
constexpr char kClassKey[] = VELQ_BROKER_CLASS_KEY;

velqbroker::BrokerService* g_service = nullptr;
std::string g_logFile;
std::mutex g_logGuard;
std::atomic<LONG> g_busy{0};  // live objects and server locks
std::atomic<DWORD> g_lastCall{0};
HANDLE g_wake = nullptr;
// How long a leaving server still takes the object requests of callers that found it before it
// gave its class up.
constexpr DWORD kLateCallerMs = 500;

void note(const std::string& text) {
    std::lock_guard<std::mutex> hold(g_logGuard);
    const velq::platform::LocalTime t = velq::platform::localTime();
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] ", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, t.milliseconds);
    const std::string line = stamp + text + "\n";
    if (!g_logFile.empty()) {
        if (FILE* out = std::fopen(g_logFile.c_str(), "a")) {
            std::fputs(line.c_str(), out);
            std::fclose(out);
        }
        return;
    }
    // Its own log beside the others, under the fallback root.
    velq::appendLine(velq::fallbackLogFolder(), "velqlog-broker", line, velq::SizeLimit{velq::kDefaultSizeLimit});
}

// What the system says of the calling process now: alive, when it started, and the base name of
// its image, which is what the library writes as its process name.
bool inspect(int64_t pid, velqbroker::ProcessFacts& facts) {
    if (pid <= 0 || pid > 0xFFFFFFFFll) return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process) return false;
    DWORD code = 0;
    FILETIME created{}, exited{}, kernel{}, user{};
    char image[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    bool ok = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE &&
              GetProcessTimes(process, &created, &exited, &kernel, &user) &&
              QueryFullProcessImageNameA(process, 0, image, &size) && size > 0;
    CloseHandle(process);
    if (!ok) return false;
    facts.startTime = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    facts.uid = -1;
    facts.pids = {pid};
    const std::string path(image, size);
    facts.imageName = std::string(velq::ground::nameOf(path, velq::ground::Separators::Either));
    return true;
}

// The account's SID as text from a token; empty when the token will not tell.
std::string accountOf(HANDLE token) {
    char buffer[256];
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) return {};
    char* sid = nullptr;
    if (!ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) return {};
    std::string account = sid;
    LocalFree(sid);
    return account;
}

// The calling account, read while impersonating it; empty when the call context will not tell.
std::string callingAccount() {
    IServerSecurity* security = nullptr;
    if (FAILED(CoGetCallContext(IID_IServerSecurity, reinterpret_cast<void**>(&security))) || !security) return {};
    std::string account;
    if (SUCCEEDED(security->ImpersonateClient())) {
        HANDLE token = nullptr;
        if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
            account = accountOf(token);
            CloseHandle(token);
        }
        security->RevertToSelf();
    }
    security->Release();
    return account;
}

// Who is calling: the pid the local RPC transport knows, and the account from the call context.
velqbroker::Caller currentCaller() {
    velqbroker::Caller caller;
    unsigned long pid = 0;
    const bool knownPid = I_RpcBindingInqLocalClientPID(nullptr, &pid) == RPC_S_OK && pid != 0;
    std::string account = callingAccount();
    if (account.empty()) account = "?";
    if (knownPid) caller.pid = pid;
    // The budgets are the account's where the call context names it, else the process's.
    caller.key = account != "?" ? "account:" + account : knownPid ? "pid:" + std::to_string(pid) : "unknown";
    caller.identity = "account " + account + " pid " + (knownPid ? std::to_string(pid) : std::string("?"));
    return caller;
}

class Broker : public velqcom::Dispatch {
public:
    Broker() { ++g_busy; }
    ~Broker() override {
        g_lastCall = GetTickCount();
        if (--g_busy == 0) SetEvent(g_wake);
    }

    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* exception, UINT* badArg) override {
        g_lastCall = GetTickCount();
        const velq::BrokerMethod* method = velq::brokerMethodById(id);
        if (!method || !(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
        if (!params || params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
        if (params->cArgs != method->args || (params->cArgs && !params->rgvarg)) return DISP_E_BADPARAMCOUNT;
        std::vector<std::string> args;
        if (HRESULT hr = velqcom::textArguments(*params, args, badArg); FAILED(hr)) return hr;
        if (method == &velq::kBrokerProbe) {
            // That the service is there, and nothing written.
            if (result) {
                VariantInit(result);
                result->vt = VT_BSTR;
                result->bstrVal = velqcom::asciiBstr(velqbroker::serviceVersion());
            }
            return S_OK;
        }
        velqbroker::Caller caller = currentCaller();
        // The process that made this object, as it was at its first call: a later call naming its
        // pid from a process that started at another time is not it.
        velqbroker::ProcessFacts facts;
        {
            std::lock_guard<std::mutex> hold(first_);  // calls may come on several threads
            if (caller.pid > 0 && caller.pid == firstPid_) caller.startTime = startTime_;
            else if (caller.pid > 0 && firstPid_ < 0 && inspect(caller.pid, facts))
                firstPid_ = caller.pid, startTime_ = caller.startTime = facts.startTime;
        }
        velqbroker::Verdict verdict = method == &velq::kBrokerInit ? g_service->logInit(caller, args[0])
                                      : method == &velq::kBrokerMessage
                                          ? g_service->logOneMessage(caller, args[0], args[1], args[2])
                                      : method == &velq::kBrokerFmtMessage
                                          ? g_service->logFmtMessage(caller, args[0], args[1], args[2])
                                          : g_service->logTrade(caller, args[0]);
        if (result) VariantInit(result);
        if (verdict == velqbroker::Verdict::Written) return S_OK;
        if (exception) {
            *exception = EXCEPINFO{};
            exception->bstrSource = SysAllocString(L"velqlog-broker");
            exception->bstrDescription = velqcom::asciiBstr(velqbroker::verdictName(verdict));
            exception->scode = E_ACCESSDENIED;
        }
        return DISP_E_EXCEPTION;
    }

private:
    std::mutex first_;
    int64_t firstPid_ = -1;
    uint64_t startTime_ = 0;
};

class Factory : public velqcom::ClassFactory {
protected:
    IDispatch* create() override { return new Broker; }
    void locked(bool lock) override {
        g_lastCall = GetTickCount();
        if (lock) ++g_busy;
        else if (--g_busy == 0) SetEvent(g_wake);
    }
};

bool sameSwitch(const std::string& arg, const char* name) {
    return (arg.size() > 1 && (arg[0] == '/' || arg[0] == '-')) && lstrcmpiA(arg.c_str() + 1, name) == 0;
}

// HKLM: the server is the machine's, for every account (Wine also reads only HKLM's classes).
int registerServer(const std::vector<std::string>& options) {
    char path[MAX_PATH] = {};
    if (GetModuleFileNameA(nullptr, path, MAX_PATH) == 0) return 1;
    std::string command = std::string("\"") + path + "\"";
    for (const std::string& option : options) command += " \"" + option + "\"";
    HKEY key = nullptr;
    const std::string local = std::string(kClassKey) + "\\LocalServer32";
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, local.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return 1;
    const LSTATUS set = RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                                       static_cast<DWORD>(command.size() + 1));
    RegCloseKey(key);
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kClassKey, 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
        const char title[] = "velqlog broker";
        RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(title), sizeof title);
        // When it was registered: a value that changes with every registration, which a running
        // broker watches for (see serve) even where writing the same data again tells no one.
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        RegSetValueExA(key, "Registered", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&now), sizeof now);
        RegCloseKey(key);
    }
    return set == ERROR_SUCCESS ? 0 : 1;
}

int unregisterServer() {
    const LSTATUS r = RegDeleteTreeA(HKEY_LOCAL_MACHINE, kClassKey);
    return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND ? 0 : 1;
}

int serve(const velqbroker::Options& options) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
    // Whatever this service cannot write stays with it: handing it on would call the service itself.
    velq::disableBrokerForwarding();
    velqbroker::BrokerService service(options.limits, note, inspect);
    g_service = &service;
    g_wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    static Factory factory;
    DWORD cookie = 0;
    g_lastCall = GetTickCount();
    HRESULT hr = CoRegisterClassObject(kBrokerClass, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    if (FAILED(hr)) {
        char text[64];
        std::snprintf(text, sizeof text, "cannot register the class object: 0x%08lx", static_cast<unsigned long>(hr));
        note(text);
        CoUninitialize();
        return 1;
    }
    // A registration changed or removed (an upgrade's /RegServer, an uninstall's /UnregServer)
    // ends the service as its idle time does: only administrators can change it, and the next
    // activation starts the program it names now.
    HKEY registration = nullptr;
    HANDLE changed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const bool watched =
        changed && RegOpenKeyExA(HKEY_LOCAL_MACHINE, kClassKey, 0, KEY_NOTIFY, &registration) == ERROR_SUCCESS &&
        RegNotifyChangeKeyValue(registration, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE) ==
            ERROR_SUCCESS;
    const HANDLE events[] = {g_wake, changed};
    const DWORD idleMs = static_cast<DWORD>(options.idleSeconds * 1000);
    for (;;) {
        const DWORD idle = GetTickCount() - g_lastCall;
        if (g_busy == 0 && idle >= idleMs) break;
        const DWORD untilIdle = idle >= idleMs ? idleMs : idleMs - idle;
        const DWORD wait = std::min<DWORD>(service.report(), std::max<DWORD>(untilIdle, 10));
        if (WaitForMultipleObjects(watched ? 2 : 1, events, FALSE, wait) == WAIT_OBJECT_0 + 1) {
            note("the registration changed: leaving, the next activation starts the program it names");
            break;
        }
    }
    if (registration) RegCloseKey(registration);
    if (changed) CloseHandle(changed);
    // The class goes first: activations from now on start a new instance. A caller that reached
    // this one just before still gets its object, and an object is served until its caller lets
    // it go (one that never does, at most for the idle time once more): no caller is cut off in
    // the middle of its calls.
    CoRevokeClassObject(cookie);
    const DWORD leaving = GetTickCount();
    for (DWORD gone = 0; gone < kLateCallerMs || (g_busy > 0 && gone < std::max(idleMs, kLateCallerMs));
         gone = GetTickCount() - leaving)
        WaitForSingleObject(g_wake, 10);
    service.report(true);
    CoUninitialize();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::vector<std::string> options;
    enum { Serve, Register, Unregister } task = Serve;
    for (const std::string& arg : args) {
        if (sameSwitch(arg, "RegServer")) task = Register;
        else if (sameSwitch(arg, "UnregServer")) task = Unregister;
        else if (!sameSwitch(arg, "Embedding")) options.push_back(arg);
    }
    velqbroker::Options parsed;
    std::string error;
    if (!velqbroker::parseOptions(options, parsed, error)) {
        note(error);
        return 2;
    }
    g_logFile = parsed.logFile;
    if (task == Register) return registerServer(options);
    if (task == Unregister) return unregisterServer();
    return serve(parsed);
}
