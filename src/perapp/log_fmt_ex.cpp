#include "perapp/log_fmt_ex.h"

#include <mutex>

#include "broker/broker_client.h"
#include "core/drop_notices.h"
#include "core/settings.h"
#include "core/text_buffer.h"
#include "platform/platform.h"
#include "record/log_file.h"
#include "record/log_fmt.h"

namespace velq {

namespace {

// A folder copied for one record, in the call's own frame.
using FolderText = TextBuffer<512>;

// The settings of appName into the caller's room: the cache's folder is copied without allocating.
// False when there are none: the file could not be read, and none were in force for it.
bool readAppSettings(PerAppStates state, std::string_view appName, FolderText& folder, int32_t& level,
                     uint64_t& sizeLimit, uint32_t& archivesKept) {
    uint32_t now = platform::tickCount();
    FolderText keptFolder;  // the settings in force, should this reading not do
    int32_t keptLevel = 0;
    uint64_t keptLimit = 0;
    uint32_t keptArchives = 0;
    bool inForce = false;
    {
        std::lock_guard<std::mutex> hold(state.perApp.guard);
        const SettingsCache& cache = state.perApp.cache;
        const SettingsCache::Entry* entry = cache.find(appName);
        if (refreshDue(now, state.perApp.refreshTick)) {
            state.perApp.refreshTick = now;
        } else if (entry) {
            folder.append(entry->folder);
            level = entry->level;
            archivesKept = entry->archivesKept;
            sizeLimit = cache.sizeLimit();
            return true;
        }
        // Otherwise this application has never been served: read its settings now rather than
        // drop its records while other applications keep taking the refreshes.
        if (entry) {
            keptFolder.append(entry->folder);
            keptLevel = entry->level;
            keptArchives = entry->archivesKept;
            keptLimit = cache.sizeLimit();
            inForce = true;
        }
    }
    const std::string app(appName);
    Settings read = readSettings(configFilePath(state.core), app, SettingsRule::Application);
    const bool apply = mayApply(read.read, inForce);
    std::lock_guard<std::mutex> hold(state.perApp.guard);
    if (!apply) {
        // The settings in force stay, and the next call reads again; without any, the record has
        // nowhere it is known to go.
        state.perApp.refreshTick = now - kRefreshIntervalMs - 1;
        folder.append(keptFolder.view());
        level = keptLevel;
        sizeLimit = keptLimit;
        archivesKept = keptArchives;
        return inForce;
    }
    folder.append(read.folder);
    level = read.level;
    sizeLimit = read.size.limit.heldTo();
    archivesKept = read.archivesKept;
    state.perApp.cache.store(app, {std::move(read.folder), read.level, read.archivesKept}, sizeLimit);
    return true;
}

}  // namespace

void logFmtExV(PerAppStates state, const char* appName, const CallSite& site, const char* format,
               va_list args) {
    sendDueDropNotices();
    if (!appName || !format || !staysInFolder(site.logName)) return;
    FolderText folder;
    int32_t level = 0;
    uint64_t sizeLimit = 0;
    uint32_t archivesKept = 0;
    if (!readAppSettings(state, appName, folder, level, sizeLimit, archivesKept) || site.level > level) return;
    const DropScope dropsOf(appName);
    LineBuffer line;
    if (writeRecord(folder.view(), SizeLimit{sizeLimit, archivesKept}, site, processName(), FormattedMessage(format, args), line))
        forwardRecord(appName, site.logName, line.c_str(), RecordFrom::LogFmtEx);
}

}  // namespace velq
