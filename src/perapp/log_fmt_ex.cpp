#include "perapp/log_fmt_ex.h"

#include <mutex>

#include "broker/broker_client.h"
#include "core/settings.h"
#include "core/logger_state.h"
#include "core/text_buffer.h"
#include "perapp/settings_cache.h"
#include "platform/platform.h"
#include "record/log_file.h"
#include "record/log_fmt.h"

namespace velq {

namespace {

// A folder copied for one record, in the call's own frame.
using FolderText = TextBuffer<512>;

// The settings of appName into the caller's room: the cache's folder is copied without allocating.
void readAppSettings(LoggerState& state, std::string_view appName, FolderText& folder, int32_t& level,
                     uint64_t& sizeLimit) {
    uint32_t now = platform::tickCount();
    {
        std::lock_guard<std::mutex> hold(state.appGuard);
        if (!state.settingsCache)
            state.settingsCache = {new SettingsCache, [](SettingsCache* cache) { delete cache; }};
        SettingsCache& cache = *state.settingsCache;
        if (refreshDue(now, state.appRefreshTick)) {
            state.appRefreshTick = now;
        } else if (const SettingsCache::Entry* entry = cache.find(appName)) {
            folder.append(entry->folder);
            level = entry->level;
            sizeLimit = cache.sizeLimit();
            return;
        }
        // Otherwise this application has never been served: read its settings now rather than
        // drop its records while other applications keep taking the refreshes.
    }
    const std::string app(appName);
    Settings read = readSettings(configFilePath(state), app, SettingsRule::Application);
    folder.append(read.folder);
    level = read.level;
    sizeLimit = read.sizeLimit;
    std::lock_guard<std::mutex> hold(state.appGuard);
    state.settingsCache->store(app, {std::move(read.folder), read.level}, read.sizeLimit);
}

}  // namespace

AppSettings appSettings(LoggerState& state, std::string_view appName) {
    FolderText folder;
    AppSettings out;
    readAppSettings(state, appName, folder, out.level, out.sizeLimit);
    out.folder = folder.view();
    return out;
}

void logFmtExV(LoggerState& state, const char* appName, const CallSite& site, const char* format,
               va_list args) {
    if (!appName || !format || !staysInFolder(site.logName)) return;
    FolderText folder;
    int32_t level = 0;
    uint64_t sizeLimit = 0;
    readAppSettings(state, appName, folder, level, sizeLimit);
    if (site.level > level) return;
    const std::string refused = writeRecord(folder.view(), SizeLimit{sizeLimit}, site, processName(), format, args);
    if (!refused.empty()) forwardRecord(appName, site.logName, refused.c_str(), RecordFrom::LogFmtEx);
}

}  // namespace velq
