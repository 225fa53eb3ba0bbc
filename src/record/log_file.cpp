#include "record/log_file.h"

#include <cstdio>

#include "platform/platform.h"

namespace velq {

std::string logFilePath(const std::string& folder, const std::string& logName) {
    return folder + logName + ".log";
}

std::string archiveName(const std::string& folder, const std::string& logName, int number) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "_%05d.log", number);
    return folder + logName + digits;
}

std::string findFreeArchiveName(const std::string& folder, const std::string& logName) {
    for (int n = 1; n <= kArchiveCount; ++n) {
        std::string candidate = archiveName(folder, logName, n);
        if (!platform::pathExists(candidate)) return candidate;
    }
    return {};
}

uint32_t fileSizeOf(const std::string& path) { return platform::fileSize(path); }

void archiveFullFile(const std::string& folder, const std::string& logName, const std::string& path) {
    std::string archive = findFreeArchiveName(folder, logName);
    if (!archive.empty()) platform::moveWithoutReplacing(path, archive);
}

}  // namespace velq
