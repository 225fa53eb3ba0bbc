// Test broker service for the Windows build: an in-process automation server with the
// broker's class identifier. It records each call as "method|arg|arg..." for the test to read,
// and can be made slow to start (as a server that is not yet running) or slow to answer. In a
// process of its own it takes both from its environment: VELQ_TEST_BROKER_RECORD names a file it
// appends each call to, VELQ_TEST_BROKER_START_MS delays its first creation. Probe answers "test".
#include <windows.h>
#include <oleauto.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "broker/broker_address.h"
#include "com_object.h"

namespace {

const CLSID kBrokerClass = VELQ_BROKER_CLSID_FIELDS;

std::mutex g_guard;
std::string g_record;
LONG g_objects = 0;
volatile LONG g_startMs = 0;  // the next creation only
volatile LONG g_answerMs = 0;  // every call
std::string g_refuse;          // a line that holds it is recorded, then refused (under g_guard)

// The environment's value of name, empty when unset.
std::string fromEnvironment(const char* name) {
    char value[MAX_PATH] = {};
    const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
    return n > 0 && n < sizeof value ? value : "";
}

// For a broker loaded by another process than the test's: each call goes to the named file too.
void appendToRecordFile(const std::string& line) {
    const std::string file = fromEnvironment("VELQ_TEST_BROKER_RECORD");
    if (file.empty()) return;
    HANDLE h = CreateFileA(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(h);
}

class Broker : public velqcom::Dispatch {
public:
    Broker() { InterlockedIncrement(&g_objects); }
    ~Broker() override { InterlockedDecrement(&g_objects); }

    // The client names no interface and the user's default locale on every call: anything else is
    // refused, so that the broker tests see it.
    static bool asTheClientCalls(REFIID riid, LCID lcid) { return riid == IID_NULL && lcid == LOCALE_USER_DEFAULT; }

    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
        if (!asTheClientCalls(riid, lcid)) return E_INVALIDARG;
        return Dispatch::GetIDsOfNames(riid, names, count, lcid, ids);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO*, UINT*) override {
        if (!asTheClientCalls(riid, lcid)) return E_INVALIDARG;
        if (const LONG ms = g_answerMs) Sleep(static_cast<DWORD>(ms));
        const velq::BrokerMethod* method = velq::brokerMethodById(id);
        if (!method || !(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
        std::string line = method->name;
        for (UINT i = params->cArgs; i-- > 0;) {  // arguments arrive last first
            line += '|';
            line += params->rgvarg[i].vt == VT_BSTR ? velqcom::narrow(params->rgvarg[i].bstrVal) : "<not a string>";
        }
        bool refuse = false;
        {
            std::lock_guard<std::mutex> hold(g_guard);
            g_record += line + "\n";
            appendToRecordFile(line + "\n");
            refuse = !g_refuse.empty() && method->lineAsBytes && line.find(g_refuse) != std::string::npos;
        }
        if (refuse) return DISP_E_EXCEPTION;  // as the service refuses
        if (result) VariantInit(result);
        if (result && method == &velq::kBrokerProbe) {
            result->vt = VT_BSTR;
            result->bstrVal = SysAllocString(L"test");
        }
        return S_OK;
    }
};

class Factory : public velqcom::ClassFactory {
protected:
    IDispatch* create() override {
        static volatile LONG fromEnvironmentTaken = 0;
        if (InterlockedExchange(&fromEnvironmentTaken, 1) == 0) {
            const std::string ms = fromEnvironment("VELQ_TEST_BROKER_START_MS");
            if (!ms.empty()) InterlockedExchange(&g_startMs, atol(ms.c_str()));
        }
        if (const LONG ms = InterlockedExchange(&g_startMs, 0)) Sleep(static_cast<DWORD>(ms));
        return new Broker;
    }
};

Factory g_factory;

}  // namespace

extern "C" {

HRESULT __stdcall DllGetClassObject(REFCLSID clsid, REFIID riid, void** out) {
    if (clsid != kBrokerClass) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, out);
}

HRESULT __stdcall DllCanUnloadNow() { return g_objects == 0 ? S_FALSE : S_FALSE; }  // stay loaded: the test reads the record

// The next creation takes startMs; every call takes answerMs before it is recorded.
void __stdcall brokerSetDelays(int startMs, int answerMs) {
    InterlockedExchange(&g_startMs, startMs);
    InterlockedExchange(&g_answerMs, answerMs);
}

// Lines that hold word are refused from now on (none when it is empty).
void __stdcall brokerRefuse(const char* word) {
    std::lock_guard<std::mutex> hold(g_guard);
    g_refuse = word ? word : "";
}

// Copies the calls received so far into buffer and forgets them; returns their length.
int __stdcall brokerTakeRecord(char* buffer, int size) {
    std::lock_guard<std::mutex> hold(g_guard);
    int n = static_cast<int>(g_record.size());
    if (n >= size) return -1;
    memcpy(buffer, g_record.c_str(), n + 1);
    g_record.clear();
    return n;
}

}
