#include "perapp/log_fmt_ex.h"

#include <mutex>

#include "broker/broker_client.h"
#include "core/settings.h"
#include "core/logger_state.h"
#include "perapp/settings_cache.h"
#include "platform/platform.h"
#include "record/log_file.h"
#include "record/log_fmt.h"

namespace velq {

AppSettings appSettings(LoggerState& state, std::string_view appName) {
    uint32_t now = platform::tickCount();
    AppSettings out;
    {
        std::lock_guard<std::mutex> hold(state.appGuard);
        if (!state.settingsCache)
            state.settingsCache = {new SettingsCache, [](SettingsCache* cache) { delete cache; }};
        SettingsCache& cache = *state.settingsCache;
        if (refreshDue(now, state.appRefreshTick)) {
            state.appRefreshTick = now;
        } else if (const SettingsCache::Entry* entry = cache.find(appName)) {
            out.folder = entry->folder;
            out.level = entry->level;
            out.sizeLimit = cache.sizeLimit();
            return out;
        }
        // Otherwise this application has never been served: read its settings now rather than
        // drop its records while other applications keep taking the refreshes.
    }
    const std::string app(appName);
    Settings read = readSettings(configFilePath(state), app, SettingsRule::Application);
    out.folder = read.folder;
    out.level = read.level;
    out.sizeLimit = read.sizeLimit;
    std::lock_guard<std::mutex> hold(state.appGuard);
    state.settingsCache->store(app, {std::move(read.folder), read.level}, read.sizeLimit);
    return out;
}

void logFmtExV(LoggerState& state, const char* appName, const CallSite& site, const char* format,
               va_list args) {
    if (!appName || !format || !staysInFolder(site.logName)) return;
    const std::string_view app = appName;
    const AppSettings settings = appSettings(state, app);
    if (site.level > settings.level) return;
    const std::string refused = writeRecord(settings.folder, SizeLimit{settings.sizeLimit}, site, processName(), format, args);
    if (!refused.empty()) forwardRecord(appName, site.logName, refused.c_str());
}

}  // namespace velq
