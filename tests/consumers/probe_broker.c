/* Asks the registered broker for its version, as a caller's activation would reach it:
 *   probe_broker.exe CLSID   prints the version the broker's Probe answers, or "none: 0x..." */
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <stdio.h>

int main(int argc, char** argv) {
    wchar_t text[64];
    CLSID id;
    IDispatch* broker = NULL;
    LPOLESTR name = L"Probe";
    DISPID dispid = 0;
    DISPPARAMS none = {NULL, NULL, 0, 0};
    VARIANT result;
    HRESULT hr;
    if (argc != 2 || !MultiByteToWideChar(CP_ACP, 0, argv[1], -1, text, 64) || FAILED(CLSIDFromString(text, &id)))
        return 100;
    if (FAILED(CoInitializeEx(NULL, COINIT_MULTITHREADED))) return 101;
    hr = CoCreateInstance(&id, NULL, CLSCTX_LOCAL_SERVER, &IID_IDispatch, (void**)&broker);
    if (SUCCEEDED(hr)) hr = broker->lpVtbl->GetIDsOfNames(broker, &IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &dispid);
    VariantInit(&result);
    if (SUCCEEDED(hr))
        hr = broker->lpVtbl->Invoke(broker, dispid, &IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &result,
                                    NULL, NULL);
    if (SUCCEEDED(hr) && result.vt == VT_BSTR) printf("%ls\n", result.bstrVal);
    else printf("none: 0x%08lx\n", (unsigned long)hr);
    VariantClear(&result);
    if (broker) broker->lpVtbl->Release(broker);
    CoUninitialize();
    return 0;
}
