// The COM plumbing of an automation object that answers the broker's methods, and of the class
// factory that makes it: written once for the service and the servers that stand in for it.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <string>
#include <vector>

#include "broker/broker_address.h"

namespace velqcom {

// Text of a BSTR in the ANSI code page, every character of it (a NUL too).
inline std::string narrow(BSTR text) {
    const int length = static_cast<int>(SysStringLen(text));
    if (length == 0) return {};
    const int n = WideCharToMultiByte(CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_ACP, 0, text, length, &out[0], n, nullptr, nullptr);
    return out;
}

// A BSTR of ASCII text.
inline BSTR asciiBstr(const std::string& text) { return SysAllocString(std::wstring(text.begin(), text.end()).c_str()); }

// The arguments of a call, first first, when each is text; else DISP_E_TYPEMISMATCH with badArg
// naming the one that is not.
inline HRESULT textArguments(const DISPPARAMS& params, std::vector<std::string>& args, UINT* badArg) {
    args.clear();
    for (UINT i = params.cArgs; i-- > 0;) {  // arguments arrive last first
        if (params.rgvarg[i].vt != VT_BSTR) {
            if (badArg) *badArg = i;
            return DISP_E_TYPEMISMATCH;
        }
        args.push_back(narrow(params.rgvarg[i].bstrVal));
    }
    return S_OK;
}

// An IDispatch without type information whose names are the broker's methods, each DISPID the
// method's id; counted, and deleted with its last reference.
class Dispatch : public IDispatch {
public:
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
        const ULONG left = InterlockedDecrement(&refs_);
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        if (count != 1 || !names || !names[0]) return E_INVALIDARG;
        const velq::BrokerMethod* method = velq::findBrokerMethod(names[0]);
        ids[0] = method ? method->id : DISPID_UNKNOWN;
        return method ? S_OK : DISP_E_UNKNOWNNAME;
    }

protected:
    virtual ~Dispatch() = default;

private:
    LONG refs_ = 1;
};

// A class factory that lives as long as the program: create() makes each object, with one
// reference the factory hands on.
class ClassFactory : public IClassFactory {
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
        *out = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        IDispatch* object = create();
        if (!object) return E_OUTOFMEMORY;
        const HRESULT hr = object->QueryInterface(riid, out);
        object->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        locked(lock != FALSE);
        return S_OK;
    }

protected:
    virtual IDispatch* create() = 0;
    virtual void locked(bool) {}
};

}  // namespace velqcom
