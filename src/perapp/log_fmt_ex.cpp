#include "perapp/log_fmt_ex.h"

#include <algorithm>
#include <mutex>

#include "broker/broker_client.h"
#include "core/config.h"
#include "core/logger_state.h"
#include "perapp/settings_cache.h"
#include "platform/platform.h"
#include "record/log_file.h"
#include "record/log_fmt.h"

namespace velq {
namespace {

constexpr char kPathKey[] = "logPath";
constexpr char kLevelKey[] = "logLevel";
constexpr char kSizeKey[] = "logMaxsize";

}  // namespace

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
        } else {
            // A served application always has its folder and its level stored.
            const SettingsCache::Value* folder = cache.findAppValue(appName, kPathKey);
            const SettingsCache::Value* level = cache.findAppValue(appName, kLevelKey);
            const SettingsCache::Value* size = cache.findSharedValue(kSizeKey);
            if (folder && level && size) {
                out.folder = folder->text;
                out.level = level->number;
                out.sizeLimit = size->number;
                return out;
            }
        }
        // Otherwise this application has never been served: read its settings now rather than
        // drop its records while other applications keep taking the refreshes.
    }
    const std::string app(appName);
    std::string folder = resolveAppLogDirectory(state, app);
    if (folder.empty()) folder = fallbackRoot();
    out.folder = folder;
    out.level = readAppLogLevel(state, app);
    out.sizeLimit = static_cast<int32_t>(readMaxFileSize(state));
    std::lock_guard<std::mutex> hold(state.appGuard);
    SettingsCache& cache = *state.settingsCache;
    cache.setAppValue(app, kPathKey, folder);
    cache.setAppNumber(app, kLevelKey, out.level);
    cache.setSharedNumber(kSizeKey, out.sizeLimit);
    return out;
}

void logFmtExV(LoggerState& state, const char* appName, const CallSite& site, const char* format,
               va_list args) {
    if (!appName || !format || !staysInFolder(site.logName)) return;
    const std::string_view app = appName;
    const AppSettings settings = appSettings(state, app);
    if (site.level > settings.level || settings.folder.empty()) return;

    // The limit is read as a signed number and floored for this call only.
    const int32_t limit = std::max(settings.sizeLimit, static_cast<int32_t>(kSmallestSizeLimit));
    const std::string refused =
        writeRecord(settings.folder, SizeLimit{static_cast<uint64_t>(limit)}, site, processName(), format, args);
    if (!refused.empty()) forwardRecord(appName, site.logName, refused.c_str());
}

}  // namespace velq
