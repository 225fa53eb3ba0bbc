// Test helper: hung_broker READY_FILE STOP_FILE [ANSWER_MS]
// Registers the broker's class as a running local server whose objects take every call and never
// answer it (or, given ANSWER_MS, answer each one that much later), creates READY_FILE, and once
// STOP_FILE exists (30 s at most, should its test die) revokes the class and leaves.
#include <windows.h>
#include <oleauto.h>

#include <cstdlib>
#include <fstream>

#include "broker/broker_address.h"
#include "com_object.h"

namespace {

DWORD g_answerMs = 60000;  // as good as never
bool g_answers = false;

const CLSID kBrokerClass = VELQ_BROKER_CLSID_FIELDS;

class Stalled : public velqcom::Dispatch {
public:
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                            DISPID* ids) override {
        Sleep(g_answerMs);
        if (!g_answers) return E_FAIL;
        return Dispatch::GetIDsOfNames(riid, names, count, lcid, ids);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                                     UINT*) override {
        Sleep(g_answerMs);
        if (!g_answers) return E_FAIL;
        if (result) VariantInit(result);
        return S_OK;
    }
};

class Factory : public velqcom::ClassFactory {
protected:
    IDispatch* create() override { return new Stalled; }
} g_factory;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 2;
    if (argc == 4) {
        g_answerMs = static_cast<DWORD>(atoi(argv[3]));
        g_answers = true;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
    DWORD cookie = 0;
    if (FAILED(CoRegisterClassObject(kBrokerClass, &g_factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
        return 4;
    std::ofstream(argv[1]) << "ready";
    for (int i = 0; i < 3000 && GetFileAttributesA(argv[2]) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(10);
    CoRevokeClassObject(cookie);
    ExitProcess(0);  // the calls it took are still asleep
}
