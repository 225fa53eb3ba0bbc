#include "record/log_file.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace velq {

std::string logFilePath(const std::string& folder, const std::string& logName) {
    std::string path(folder.size() + logName.size() + 4, '\0');
    char* out = &path[0];
    std::memcpy(out, folder.data(), folder.size());
    std::memcpy(out + folder.size(), logName.data(), logName.size());
    std::memcpy(out + folder.size() + logName.size(), ".log", 4);
    return path;
}

std::string archiveName(const std::string& folder, const std::string& logName, int number) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "_%05d.log", number);
    return folder + logName + digits;
}

namespace {

bool sameNamePart(std::string_view a, std::string_view b) {
    if (!platform::kCaseBlindNames) return a == b;
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The numbers of the archives of logName that one listing of the folder shows.
std::vector<bool> listedArchives(const std::string& folder, const std::string& logName) {
    std::vector<bool> taken(kArchiveCount + 1, false);
    const std::string prefix = logName + "_";
    platform::visitFolder(folder, [&](std::string_view name) {
        if (name.size() != prefix.size() + 9) return;  // five digits and ".log"
        if (!sameNamePart(name.substr(0, prefix.size()), prefix) || !sameNamePart(name.substr(prefix.size() + 5), ".log"))
            return;
        int number = 0;
        for (char c : name.substr(prefix.size(), 5)) number = (c >= '0' && c <= '9' && number >= 0) ? number * 10 + (c - '0') : -1;
        if (number >= 1 && number <= kArchiveCount) taken[number] = true;
    });
    return taken;
}

}  // namespace

std::string findFreeArchiveName(const std::string& folder, const std::string& logName) {
    // One listing skips the names already taken; each candidate is still confirmed on its own,
    // so the answer is the one a test of every name in turn would give.
    const std::vector<bool> listed = listedArchives(folder, logName);
    for (int n = 1; n <= kArchiveCount; ++n) {
        if (listed[n]) continue;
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

namespace velq {

AppendResult appendLine(const std::string& folder, const std::string& logName, std::string_view line,
                        SizeLimit limit) {
    platform::LogFile file(logFilePath(folder, logName), platform::WriteMode::Append);
    const std::string& path = file.path();
    makeFolderIfMissing(file, folder);
    if (file.result() == platform::OpenResult::Opened && limit.reachedBy(file.size())) {
        file.close();
        archiveFullFile(folder, logName, path);
        file.reopen(platform::WriteMode::Append);
    } else if (file.result() == platform::OpenResult::AccessDenied && limit.reachedBy(fileSizeOf(path))) {
        // A full file this process may not write can still be moved aside, making room for a
        // new one it may.
        archiveFullFile(folder, logName, path);
        file.reopen(platform::WriteMode::Append);
    }
    switch (file.result()) {
        case platform::OpenResult::Opened:
            file.write(line.data(), line.size());
            return AppendResult::Written;
        case platform::OpenResult::AccessDenied:
            return AppendResult::AccessDenied;
        default:
            return AppendResult::Failed;
    }
}

void makeFolderIfMissing(platform::LogFile& file, const std::string& folder) {
    if (file.result() != platform::OpenResult::Missing) return;
    platform::makeFolderPath(folder);
    file.reopen(platform::WriteMode::Append);
}

AppendResult appendText(std::string path, const std::string& text) {
    platform::LogFile file(std::move(path), platform::WriteMode::Append);
    if (file.result() == platform::OpenResult::Opened) {
        file.write(text.data(), text.size());
        return AppendResult::Written;
    }
    return file.result() == platform::OpenResult::AccessDenied ? AppendResult::AccessDenied : AppendResult::Failed;
}

}  // namespace velq
