#include "folders.h"

#include <filesystem>
#include <vector>

#include "record/log_file.h"
#include "platform/platform.h"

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
}  // namespace

// A try with the log file's own name could be opened by a writer between the check's open and its
// removal, and that writer's record would be lost with it: hence a file of the check's own.
FolderProbe probeFolder(const std::string& folder, const std::string& logName, Access& access) {
    FolderProbe n;
    n.folder = folder;
    std::error_code ec;
    std::vector<fs::path> missing;
    fs::path p = fs::path(folder).parent_path();  // the folder without its separator
    while (!p.empty() && !fs::exists(p, ec) && p != p.parent_path()) {
        missing.push_back(p);
        p = p.parent_path();
    }
    n.existed = missing.empty();
    const std::string probe = folder + ".velqlog-check-" + std::to_string(velq::platform::processId()) + ".probe";
    velq::platform::OpenResult result;
    {
        velq::platform::LogFile file(probe.c_str(), folder);
        result = file.result();
    }
    if (result == velq::platform::OpenResult::Opened) fs::remove(probe, ec);
    for (const fs::path& made : missing) fs::remove(made, ec);  // deepest first; only when empty
    n.access = access = accessOf(result);
    if (!logName.empty()) {
        LogFileProbe file;
        file.path = velq::logFilePath(folder, logName);
        file.exists = velq::platform::pathExists(file.path);
        if (file.exists) {
            velq::platform::LogFile log(file.path.c_str());
            file.access = accessOf(log.result());
            file.size = velq::platform::fileSize(file.path);
            if (file.access != Access::Writable && access == Access::Writable) access = file.access;
        }
        n.logFile = std::move(file);
    }
    return n;
}

}  // namespace check
