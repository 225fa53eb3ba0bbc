/*
 * Runs a helper program from the test executable's own folder and holds its process handle until
 * wait() collects the exit code. A zero handle marks a child with nothing left to kill or wait
 * for.
 */
#include <windows.h>

#include "test_support.h"

namespace support {

Child::Child(const std::string& helper, const std::vector<std::string>& args) {
    std::string program = (fs::path(velq::platform::executablePath()).parent_path() / (helper + ".exe")).string();
    std::string command = "\"" + program + "\"";
    for (const auto& a : args) command += " \"" + a + "\"";
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (CreateProcessA(program.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        CloseHandle(pi.hThread);
        handle_ = reinterpret_cast<intptr_t>(pi.hProcess);
    }
}

Child::~Child() {
    if (handle_) {
        kill();
        wait();
    }
}

int Child::wait() {
    if (!handle_) return -1;
    HANDLE process = reinterpret_cast<HANDLE>(handle_);
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    // Cleared so that the destructor neither terminates nor closes a handle already closed here.
    handle_ = 0;
    return static_cast<int>(code);
}

void Child::kill() {
    // 137 is 128 + 9, what the POSIX wait() returns after SIGKILL.
    if (handle_) TerminateProcess(reinterpret_cast<HANDLE>(handle_), 137);
}

}  // namespace support
