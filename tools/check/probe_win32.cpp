// The Windows half: the broker's COM class and the lock's mutex.
#include "probe.h"
#include "broker/broker_address.h"

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <string>

namespace check {

namespace {
std::wstring wide(const char* text) { return std::wstring(text, text + lstrlenA(text)); }

std::string hresultText(const char* what, HRESULT hr) {
    char buf[64];
    wsprintfA(buf, "%s: 0x%08lX", what, static_cast<unsigned long>(hr));
    return buf;
}

bool keyExists(const std::string& key) {
    HKEY handle = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
    RegCloseKey(handle);
    return true;
}
}  // namespace

BrokerStatus probeBroker() {
    BrokerStatus status;
    const std::string classKey = std::string("CLSID\\") + VELQ_BROKER_CLSID;
    status.where = "HKEY_CLASSES_ROOT\\" + classKey;
    status.registered = keyExists(classKey + "\\InprocServer32") || keyExists(classKey + "\\LocalServer32");
    if (!status.registered) {
        status.detail = "class not registered";
        return status;
    }
    HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CLSID classId;
    HRESULT hr = CLSIDFromString(wide(VELQ_BROKER_CLSID).c_str(), &classId);
    IDispatch* dispatch = nullptr;
    if (SUCCEEDED(hr))
        hr = CoCreateInstance(classId, nullptr, CLSCTX_ALL, IID_IDispatch, reinterpret_cast<void**>(&dispatch));
    if (FAILED(hr) || !dispatch) {
        status.detail = hresultText("CoCreateInstance", hr);
    } else {
        // Asking for the method's number calls nothing: the broker writes no line.
        std::wstring method = L"LogOneMessage";
        LPOLESTR names[] = {&method[0]};
        DISPID id = 0;
        hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
        status.answers = SUCCEEDED(hr);
        if (FAILED(hr)) status.detail = hresultText("GetIDsOfNames(LogOneMessage)", hr);
        dispatch->Release();
    }
    if (SUCCEEDED(init)) CoUninitialize();
    return status;
}

std::optional<bool> namedLockExists(const std::string& name) {
    HANDLE handle = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
    if (handle) {
        CloseHandle(handle);
        return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return false;
    if (error == ERROR_ACCESS_DENIED) return true;  // there, but not for this account to open
    return std::nullopt;
}

}  // namespace check
