// The Windows half: the broker's COM class and the lock's mutex.
#include "probe.h"
#include "broker/broker_address.h"

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace check {

namespace {
// wsprintfA is not told the size of buf. The code part takes 12 characters and the terminator one,
// so what may be at most 83 long. E_ACCESSDENIED ends as ": 0x80070005".
std::string hresultText(const char* what, HRESULT hr) {
    char buf[96];
    wsprintfA(buf, "%s: 0x%08lX", what, static_cast<unsigned long>(hr));
    return buf;
}

// A failure to open the key for whatever reason, a refusal included, counts as not there.
bool keyExists(const std::string& key) {
    HKEY handle = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
    RegCloseKey(handle);
    return true;
}

std::string narrow(BSTR text) {
    // With a length of -1 the count takes in the terminator: "1.2" gives 4, so out is made 3 long.
    // A failed conversion gives 0 and ends as an empty string.
    const int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_ACP, 0, text, -1, &out[0], n, nullptr, nullptr);
    return out;
}

// Each step of callProbe sends its failure through here, so a broker without Probe shows as an
// unknown name from GetIDsOfNames. Codes not listed, and a success code that came without an
// object, end as Failed.
BrokerAnswer answerOf(HRESULT hr) {
    switch (hr) {
        case E_ACCESSDENIED:
        case CO_E_RUNAS_LOGON_FAILURE: return BrokerAnswer::Refused;
        case REGDB_E_CLASSNOTREG:
        case CO_E_APPNOTFOUND: return BrokerAnswer::NoService;
        case DISP_E_UNKNOWNNAME:
        case DISP_E_MEMBERNOTFOUND: return BrokerAnswer::NoProbe;
        case CO_E_SERVER_START_TIMEOUT:
        case RPC_E_TIMEOUT: return BrokerAnswer::TimedOut;
        default: return BrokerAnswer::Failed;
    }
}

struct Answer {
    BrokerAnswer answer = BrokerAnswer::Failed;
    std::string version;
    std::string detail;
};

// Creates the broker's object and calls Probe, in an apartment of the calling thread's own.
Answer callProbe() {
    Answer out;
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const CLSID classId = VELQ_BROKER_CLSID_FIELDS;
    IDispatch* dispatch = nullptr;
    HRESULT hr = CoCreateInstance(classId, nullptr, CLSCTX_ALL, IID_IDispatch, reinterpret_cast<void**>(&dispatch));
    if (FAILED(hr) || !dispatch) {
        out.answer = answerOf(hr);
        out.detail = hresultText("CoCreateInstance", hr);
    } else {
        LPOLESTR names[] = {const_cast<LPOLESTR>(velq::kBrokerProbe.wideName)};
        DISPID id = 0;
        hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
        if (FAILED(hr)) {
            out.answer = answerOf(hr);
            out.detail = hresultText("GetIDsOfNames(Probe)", hr);
        } else {
            DISPPARAMS none = {nullptr, nullptr, 0, 0};
            VARIANT result;
            VariantInit(&result);
            hr = dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &result, nullptr, nullptr);
            if (FAILED(hr)) {
                out.answer = answerOf(hr);
                out.detail = hresultText("Probe", hr);
            } else if (result.vt == VT_BSTR && result.bstrVal) {
                out.answer = BrokerAnswer::Answers;
                out.version = narrow(result.bstrVal);
            } else {
                // The call succeeded but gave no string: answer keeps the Failed it started with.
                out.detail = "Probe: the reply holds no version";
            }
            VariantClear(&result);
        }
        // The object has to be released before CoUninitialize closes the apartment it was made in.
        dispatch->Release();
    }
    // Only a successful CoInitializeEx may be paired with CoUninitialize; S_FALSE counts as
    // success and needs the pair too.
    if (SUCCEEDED(init)) CoUninitialize();
    return out;
}
}  // namespace

BrokerStatus probeBroker() {
    BrokerStatus status;
    const std::string classKey = std::string("CLSID\\") + VELQ_BROKER_CLSID;
    status.where = "HKEY_CLASSES_ROOT\\" + classKey;
    // One server key is enough, in-process or separate. Without either, COM is not called and no
    // thread is started.
    status.registered = keyExists(classKey + "\\InprocServer32") || keyExists(classKey + "\\LocalServer32");
    if (!status.registered) {
        status.answer = BrokerAnswer::NoService;
        status.detail = "class not registered";
        return status;
    }
    // COM has no bound of its own on a call a server never answers: the call runs on a thread
    // of its own, which the check leaves behind when it does not come back in time.
    auto task = std::make_shared<std::packaged_task<Answer()>>(callProbe);
    // A future taken from a packaged_task does not wait in its destructor, as one from std::async
    // would, so the timeout return below is immediate. The thread holds its own shared_ptr, which
    // keeps the task and its result alive after this function has returned.
    std::future<Answer> done = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (done.wait_for(std::chrono::milliseconds(kProbeTimeoutMs)) != std::future_status::ready) {
        status.answer = BrokerAnswer::TimedOut;
        status.detail = "no answer to Probe within " + std::to_string(kProbeTimeoutMs / 1000) + " s";
        return status;
    }
    Answer got = done.get();
    status.answer = got.answer;
    status.version = std::move(got.version);
    status.detail = std::move(got.detail);
    return status;
}

// Opening, unlike creating, leaves no mutex behind, so the answer does not change what it asks
// about. SYNCHRONIZE is all that is asked for.
std::optional<bool> namedLockExists(const std::string& name) {
    HANDLE handle = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
    if (handle) {
        CloseHandle(handle);
        return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return false;
    if (error == ERROR_ACCESS_DENIED) return true;  // there, but not for this account to open
    // Other errors, such as ERROR_INVALID_HANDLE for a name held by another kind of object, say
    // nothing about a mutex.
    return std::nullopt;
}

}  // namespace check
