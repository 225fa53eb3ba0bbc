// Where the library of this build reads its machine-wide configuration file, for the programs
// beside it (demo, stress tool, benchmarks, caller tests) that write one.
#pragma once

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#include <shlobj.h>
#endif

inline std::filesystem::path machineConfigFile() {
#ifdef _WIN32
    char programFiles[MAX_PATH] = {};
    SHGetSpecialFolderPathA(nullptr, programFiles, CSIDL_PROGRAM_FILES, FALSE);
    return std::filesystem::path(programFiles) / "VELQClient" / "Common" / "VELQClientLog.ini";
#else
    // The sandboxed build of the library reads its configuration inside the build tree.
    return std::filesystem::path(VELQLOG_SANDBOX_CONFIG_ROOT) / "VELQClient" / "Common" / "VELQClientLog.ini";
#endif
}
