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

namespace {

const CLSID kBrokerClass = VELQ_BROKER_CLSID_FIELDS;
const wchar_t* const kMethods[] = {L"logInit", L"LogOneMessage", L"logTrade", L"Probe"};
const char* const kMethodNames[] = {"logInit", "LogOneMessage", "logTrade", "Probe"};
constexpr DISPID kProbe = 4;

std::mutex g_guard;
std::string g_record;
LONG g_objects = 0;
volatile LONG g_startMs = 0;  // the next creation only
volatile LONG g_answerMs = 0;  // every call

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

std::string narrow(BSTR text) {
    int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_ACP, 0, text, -1, &out[0], n, nullptr, nullptr);
    return out;
}

class Broker : public IDispatch {
public:
    Broker() { InterlockedIncrement(&g_objects); }
    virtual ~Broker() { InterlockedDecrement(&g_objects); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch) {
            *out = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&refs_); }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = InterlockedDecrement(&refs_);
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    // The client names no interface and the user's default locale on every call: anything else is
    // refused, so that the broker tests see it.
    static bool asTheClientCalls(REFIID riid, LCID lcid) { return riid == IID_NULL && lcid == LOCALE_USER_DEFAULT; }

    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
        if (count != 1 || !asTheClientCalls(riid, lcid)) return E_INVALIDARG;
        for (int i = 0; i < 4; ++i)
            if (lstrcmpW(names[0], kMethods[i]) == 0) {
                ids[0] = i + 1;
                return S_OK;
            }
        ids[0] = DISPID_UNKNOWN;
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO*, UINT*) override {
        if (!asTheClientCalls(riid, lcid)) return E_INVALIDARG;
        if (const LONG ms = g_answerMs) Sleep(static_cast<DWORD>(ms));
        if (id < 1 || id > 4 || !(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
        std::string line = kMethodNames[id - 1];
        for (UINT i = params->cArgs; i-- > 0;) {  // arguments arrive last first
            line += '|';
            line += params->rgvarg[i].vt == VT_BSTR ? narrow(params->rgvarg[i].bstrVal) : "<not a string>";
        }
        {
            std::lock_guard<std::mutex> hold(g_guard);
            g_record += line + "\n";
            appendToRecordFile(line + "\n");
        }
        if (result) VariantInit(result);
        if (result && id == kProbe) {
            result->vt = VT_BSTR;
            result->bstrVal = SysAllocString(L"test");
        }
        return S_OK;
    }

private:
    LONG refs_ = 1;
};

class Factory : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *out = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
        if (outer) return CLASS_E_NOAGGREGATION;
        static volatile LONG fromEnvironmentTaken = 0;
        if (InterlockedExchange(&fromEnvironmentTaken, 1) == 0) {
            const std::string ms = fromEnvironment("VELQ_TEST_BROKER_START_MS");
            if (!ms.empty()) InterlockedExchange(&g_startMs, atol(ms.c_str()));
        }
        if (const LONG ms = InterlockedExchange(&g_startMs, 0)) Sleep(static_cast<DWORD>(ms));
        auto* broker = new Broker;
        HRESULT hr = broker->QueryInterface(riid, out);
        broker->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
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
