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

}  // namespace velq::platform
