#include "folders.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <vector>

#include "platform/platform.h"
#include "record/log_file.h"

namespace fs = std::filesystem;

namespace check {
namespace {
Access accessOf(velq::platform::OpenResult r) {
    switch (r) {
        case velq::platform::OpenResult::Opened: return Access::Writable;
        case velq::platform::OpenResult::AccessDenied: return Access::Denied;
        case velq::platform::OpenResult::Missing: return Access::CannotMake;
        default: return Access::Failed;
    }
}

bool endsWithLog(const std::string& name) {
    const std::size_t n = velq::kLogExtension.size();
    return name.size() > n && velq::platform::sameFileName(std::string_view(name).substr(name.size() - n), velq::kLogExtension);
}

// The number of an archive name NAME_ddddd.log, with NAME; 0 when name is no archive name.
int archiveNumber(const std::string& name, std::string& logName) {
    const std::size_t n = name.size();
    if (n < 11 || name[n - 10] != '_') return 0;
    int number = 0;
    for (std::size_t i = n - 9; i < n - 4; ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        number = number * 10 + (name[i] - '0');
    }
    if (number < 1 || number > velq::kArchiveCount) return 0;
    logName = name.substr(0, n - 10);
    return number;
}

// The logs of a folder, each with its archives, in name order.
std::vector<LogSet> logsOf(const std::string& folder) {
    std::vector<FolderEntry> entries;
    if (!listFolder(folder, entries)) return {};
    std::map<std::string, LogSet> logs;
    for (const FolderEntry& e : entries) {
        if (!endsWithLog(e.name)) continue;
        std::string name;
        if (archiveNumber(e.name, name) && e.kind == EntryKind::File) {
            LogSet& l = logs[name];
            ++l.archives;
            l.archiveBytes += e.size;
        } else {
            name = e.name.substr(0, e.name.size() - velq::kLogExtension.size());
            LogSet& l = logs[name];
            l.kind = e.kind;
            l.size = e.kind == EntryKind::File ? e.size : 0;
        }
    }
    std::vector<LogSet> out;
    for (auto& [name, l] : logs) {
        l.name = name;
        l.namesFree = l.archives < uint32_t(velq::kArchiveCount);
        out.push_back(std::move(l));
    }
    return out;
}
}  // namespace

// A try with the log file's own name could be opened by a writer between the check's open and its
// removal, and that writer's record would be lost with it: hence a file of the check's own.
FolderProbe probeFolder(const std::string& folder, const std::string& logName, Access& access) {
    FolderProbe n;
    n.folder = folder;
    std::error_code ec;
    std::vector<fs::path> missing;
    fs::path p = fs::path(folder).parent_path();  // the folder without its separator
    fs::path deepest;                              // the deepest part of the path that is there
    while (!p.empty()) {
        const std::optional<EntryKind> kind = kindOf(p.string());
        if (!kind) {
            if (p == p.parent_path()) break;
            missing.push_back(p);
            p = p.parent_path();
            continue;
        }
        // A link to a folder is passed as the library's folder making passes it.
        if (*kind != EntryKind::Folder && !(*kind == EntryKind::Link && fs::is_directory(p, ec))) n.blockedBy = p.string();
        deepest = p;
        break;
    }
    n.existed = missing.empty() && n.blockedBy.empty();
    const std::string probe = folder + ".velqlog-check-" + std::to_string(velq::platform::processId()) + ".probe";
    velq::platform::OpenResult result;
    {
        velq::platform::LogFile file(probe.c_str(), velq::platform::WriteAs::self(), folder);
        result = file.result();
    }
    if (result == velq::platform::OpenResult::Opened) fs::remove(probe, ec);
    for (const fs::path& made : missing) fs::remove(made, ec);  // deepest first; only when empty
    n.access = access = accessOf(result);
    if (n.blockedBy.empty() && !deepest.empty()) n.freeBytes = freeBytes(deepest.string());
    if (n.existed) n.logs = logsOf(folder);
    if (!logName.empty()) {
        LogFileProbe file;
        file.path = velq::logFilePath(folder, logName);
        const std::optional<EntryKind> kind = kindOf(file.path);
        file.exists = kind.has_value();
        if (file.exists) {
            file.kind = *kind;
            velq::platform::LogFile log(file.path.c_str(), velq::platform::WriteAs::self());
            file.access = accessOf(log.result());
            file.size = velq::platform::fileSize(file.path);
            if (file.access != Access::Writable && access == Access::Writable) access = file.access;
            // The library writes no file that is not a plain file, nor hands its records on.
            if (file.kind != EntryKind::File) access = Access::Failed;
        }
        n.logFile = std::move(file);
    }
    // A folder whose file system takes no more bytes: the open succeeds, every record is lost.
    if (access == Access::Writable && n.freeBytes && *n.freeBytes < kFullBelowBytes) access = Access::Failed;
    return n;
}

}  // namespace check
