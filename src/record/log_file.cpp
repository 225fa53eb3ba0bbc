#include "record/log_file.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/drop_notices.h"
#include "core/text_buffer.h"
#include "platform/platform.h"
#include "record/retention.h"

namespace velq {

bool staysInFolder(const char* logName) {
    if (!logName) return false;
    // Both separators count on every target, so that a name means the same everywhere.
    auto isSeparator = [](char c) { return c == '/' || c == '\\'; };
    if (isSeparator(logName[0])) return false;
    std::size_t componentLength = 0;
    bool componentIsDots = true;
    for (const char* p = logName;; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '\0' || isSeparator(*p)) {
            if (componentIsDots && componentLength == 2) return false;
            if (c == '\0') return true;
            componentLength = 0;
            componentIsDots = true;
            continue;
        }
        if (c < 0x20 || c == 0x7F || c == ':') return false;
        ++componentLength;
        componentIsDots = componentIsDots && c == '.';
    }
}

std::string logFilePath(std::string_view folder, std::string_view logName) {
    std::string path;
    path.reserve(folder.size() + logName.size() + kLogExtension.size());
    return appendLogFilePath(path, folder, logName);
}

std::string archiveName(const std::string& folder, const std::string& logName, int number) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "_%05d.log", number);
    return folder + logName + digits;
}

namespace {

// The numbers of the archives of logName that one listing of the folder shows.
std::vector<bool> listedArchives(const std::string& folder, const std::string& logName, platform::WriteAs who) {
    std::vector<bool> taken(kArchiveCount + 1, false);
    const std::string prefix = logName + "_";
    platform::visitFolder(folder, who, [&](std::string_view name) {
        if (name.size() != prefix.size() + 9) return;  // five digits and ".log"
        if (!platform::sameFileName(name.substr(0, prefix.size()), prefix) || !platform::sameFileName(name.substr(prefix.size() + 5), ".log"))
            return;
        int number = 0;
        for (char c : name.substr(prefix.size(), 5)) number = (c >= '0' && c <= '9' && number >= 0) ? number * 10 + (c - '0') : -1;
        if (number >= 1 && number <= kArchiveCount) taken[number] = true;
    });
    return taken;
}

}  // namespace

std::string findFreeArchiveName(const std::string& folder, const std::string& logName, platform::WriteAs who) {
    // One listing skips the names already taken; each candidate is still confirmed on its own,
    // so the answer is the one a test of every name in turn would give.
    const std::vector<bool> listed = listedArchives(folder, logName, who);
    for (int n = 1; n <= kArchiveCount; ++n) {
        if (listed[n]) continue;
        std::string candidate = archiveName(folder, logName, n);
        if (!platform::pathExists(candidate)) return candidate;
    }
    return {};
}

uint64_t fileSizeOf(std::string_view path) { return platform::fileSize(std::string(path)); }

namespace {

// Log files whose archive search found every name taken: not searched again until the settings
// are next refreshed, for another account can take every name in a shared folder, and the search
// lists the whole folder. A process that never refreshes (the service) searches again after the
// refresh interval.
struct UsedUpArchives {
    std::mutex guard;
    std::set<std::string, std::less<>> paths;
    uint32_t since = 0;
};
constexpr uint32_t kUsedUpForMs = 5000;
std::atomic<bool> g_anyUsedUp{false};

UsedUpArchives& usedUpArchives() {
    static ground::NoDestructor<UsedUpArchives> used;  // writers may outlive exit
    return *used;
}

// Held across a fork, so that a child never finds it taken by a thread it does not have.
void holdUsedUpForFork() { usedUpArchives().guard.lock(); }
void releaseUsedUpAfterFork() { usedUpArchives().guard.unlock(); }
const bool g_usedUpForkHandlers =
    (platform::onFork(holdUsedUpForFork, releaseUsedUpAfterFork, releaseUsedUpAfterFork), true);

bool archivesUsedUp(std::string_view path) {
    if (!g_anyUsedUp.load(std::memory_order_relaxed)) return false;
    UsedUpArchives& u = usedUpArchives();
    std::lock_guard<std::mutex> hold(u.guard);
    if (uint32_t(platform::tickCount() - u.since) > kUsedUpForMs) {
        u.paths.clear();
        g_anyUsedUp.store(false, std::memory_order_relaxed);
        return false;
    }
    return u.paths.count(path) != 0;
}

void noteArchivesUsedUp(std::string_view path) {
    UsedUpArchives& u = usedUpArchives();
    std::lock_guard<std::mutex> hold(u.guard);
    if (u.paths.empty()) u.since = platform::tickCount();
    u.paths.emplace(path);
    g_anyUsedUp.store(true, std::memory_order_relaxed);
}

}  // namespace

void forgetUsedUpArchives() {
    if (!g_anyUsedUp.load(std::memory_order_relaxed)) return;
    UsedUpArchives& u = usedUpArchives();
    std::lock_guard<std::mutex> hold(u.guard);
    u.paths.clear();
    g_anyUsedUp.store(false, std::memory_order_relaxed);
}

namespace {

// Another account's file at the log name goes to the lowest free archive name, and a new file
// of this writer's takes its place in the same step where the system can: else it is moved
// aside, and the name is free for a moment.
bool takeBackName(std::string_view folder, std::string_view logName, std::string_view path,
                  platform::WriteAs who) {
    if (archivesUsedUp(path)) return false;
    const std::string archive = findFreeArchiveName(std::string(folder), std::string(logName), who);
    if (archive.empty()) {
        noteArchivesUsedUp(path);
        return false;
    }
    return platform::exchangeForNewFile(std::string(path), archive, who) ||
           platform::moveWithoutReplacing(std::string(path), archive, who);
}

}  // namespace

bool archiveFullFile(std::string_view folder, std::string_view logName, std::string_view path, uint32_t archivesKept,
                     platform::WriteAs who) {
    if (archivesUsedUp(path)) {
        countDrop(DropCause::NoArchiveName);
        return false;
    }
    std::string archive = findFreeArchiveName(std::string(folder), std::string(logName), who);
    if (archive.empty()) {
        noteArchivesUsedUp(path);
        countDrop(DropCause::NoArchiveName);
        return false;
    }
    if (!platform::moveWithoutReplacing(std::string(path), archive, who)) return false;
    removeOldArchives(folder, logName, archivesKept, who);  // the writer that moved a file aside trims
    return true;
}

namespace {
// Moves the file at path aside when it has reached the limit; true when it had.
bool archiveIfFull(std::string_view folder, std::string_view logName, std::string_view path, SizeLimit limit,
                   platform::WriteAs who) {
    if (!limit.reachedBy(fileSizeOf(path))) return false;
    archiveFullFile(folder, logName, path, limit.archivesKept, who);
    return true;
}
}  // namespace

void archiveIfFull(std::string_view folder, std::string_view logName, SizeLimit limit, platform::WriteAs who) {
    platform::makeFolderPath(std::string(folder), who);
    archiveIfFull(folder, logName, logFilePath(folder, logName), limit, who);
}

AppendResult appendLine(std::string_view folder, std::string_view logName, std::string_view line, SizeLimit limit,
                        platform::WriteAs who) {
    TextBuffer<1024> built;
    appendLogFilePath(built, folder, logName);
    const char* const at = built.c_str();
    const std::string_view path = built.view();
    platform::LogFile file(at, who, folder);
    // A file the process may not grow by the line (its file-size limit) is full too.
    if (file.result() == platform::OpenResult::Opened &&
        (limit.reachedBy(file.size()) || (!file.hasRoomFor(line.size()) && file.size() > 0))) {
        file.close();
        archiveFullFile(folder, logName, path, limit.archivesKept, who);
        file.reopen();
    } else if (file.result() == platform::OpenResult::AccessDenied && !file.othersFileMovable() &&
               archiveIfFull(folder, logName, path, limit, who)) {
        // A full file this process may not write can still be moved aside, making room for a
        // new one it may.
        file.reopen();
    }
    if (file.result() == platform::OpenResult::AccessDenied && file.othersFileMovable()) {
        // Another account's file at the name, made first or again as a rotation freed it, in a
        // shared folder this writer may rearrange: archived as a full file is, for a file of the
        // writer's own. One that takes the name again each time leaves the record nowhere to go:
        // it is dropped, never handed to the broker.
        for (int tries = 0; tries < 3 && file.result() == platform::OpenResult::AccessDenied && file.othersFileMovable();
             ++tries) {
            if (!takeBackName(folder, logName, path, who)) break;
            file.reopen();
        }
        if (file.result() != platform::OpenResult::Opened) return AppendResult::Failed;
    }
    switch (file.result()) {
        case platform::OpenResult::Opened:
            if (file.write(line.data(), line.size()) == platform::WriteResult::Full && file.size() > 0) {
                // Another writer filled it meanwhile: moved aside, the line goes into a fresh one.
                file.close();
                archiveFullFile(folder, logName, path, 0, who);
                file.reopen();
                if (file.result() == platform::OpenResult::Opened) file.write(line.data(), line.size());
            }
            return AppendResult::Written;
        case platform::OpenResult::AccessDenied:
            return AppendResult::AccessDenied;
        default:
            return AppendResult::Failed;
    }
}

AppendResult appendText(const char* path, std::string_view text) {
    platform::LogFile file(path, platform::WriteAs::self());
    if (file.result() == platform::OpenResult::Opened) {
        file.write(text.data(), text.size());
        return AppendResult::Written;
    }
    return file.result() == platform::OpenResult::AccessDenied ? AppendResult::AccessDenied : AppendResult::Failed;
}

}  // namespace velq
