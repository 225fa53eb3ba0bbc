// Test helper, what another account's process could do to the library's shared objects:
//   hostile_holder range FILE READY_FILE HOLD_MS   holds the append lock byte of a log file
//   hostile_holder mutex NAME READY_FILE HOLD_MS   makes the named lock with use rights for
//                                                  everyone and nothing more, and holds it
// Creates READY_FILE once it holds, then lets go after HOLD_MS.
#include <windows.h>
#include <sddl.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    const std::string mode = argv[1];
    const DWORD holdMs = static_cast<DWORD>(std::atoi(argv[4]));
    if (mode == "range") {
        HANDLE file = CreateFileA(argv[2], FILE_READ_DATA | FILE_APPEND_DATA | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return 3;
        OVERLAPPED region = {};
        region.Offset = 0xFFFFFFF0u;
        region.OffsetHigh = 0x7FFFFFFFu;
        if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &region)) return 4;
        std::ofstream(argv[3]) << "ready";
        Sleep(holdMs);
        UnlockFileEx(file, 0, 1, 0, &region);
        CloseHandle(file);
        return 0;
    }
    if (mode == "mutex") {
        // No entry for the owner, SYSTEM or administrators: the object another account made,
        // as this one sees it.
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(A;;0x00100001;;;WD)", SDDL_REVISION_1,
                                                                  &descriptor, nullptr))
            return 3;
        SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
        HANDLE lock = CreateMutexA(&attributes, TRUE, argv[2]);
        if (!lock || GetLastError() == ERROR_ALREADY_EXISTS) return 4;
        std::ofstream(argv[3]) << "ready";
        Sleep(holdMs);
        ReleaseMutex(lock);
        CloseHandle(lock);
        return 0;
    }
    return 2;
}
