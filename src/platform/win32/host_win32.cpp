// Clock and machine-wide places of the Windows build.
#include <windows.h>
#include <shlobj.h>

#include "platform/platform.h"

namespace velq::platform {

uint32_t tickCount() { return GetTickCount(); }

LocalTime localTime() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

std::string programFilesFolder() {
    char buf[MAX_PATH] = {};
    SHGetSpecialFolderPathA(nullptr, buf, CSIDL_PROGRAM_FILES, FALSE);
    return buf;
}

std::string systemRoot() {
    char buf[MAX_PATH] = {};
    GetSystemDirectoryA(buf, MAX_PATH);
    buf[3] = '\0';  // keep the drive: letter, colon and backslash
    return buf;
}

int64_t wallClockNs() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // 100-ns steps since 1601, as file times are kept.
    const int64_t steps = int64_t((uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    return (steps - 116444736000000000) * 100;
}

}  // namespace velq::platform
