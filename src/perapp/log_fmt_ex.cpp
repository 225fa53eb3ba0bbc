#include "perapp/log_fmt_ex.h"

#include <algorithm>
#include <mutex>

#include "broker/broker_client.h"
#include "core/config.h"
#include "core/logger_state.h"
#include "perapp/settings_cache.h"
#include "platform/platform.h"
#include "record/log_file.h"

namespace velq {
namespace {

constexpr char kPathKey[] = "logPath";
constexpr char kLevelKey[] = "logLevel";
constexpr char kSizeKey[] = "logMaxsize";

}  // namespace

void appSettings(LoggerState& state, std::string_view appName, AppSettings& out) {
    uint32_t now = platform::tickCount();
    {
        std::lock_guard<std::mutex> hold(state.appGuard);
        if (!state.settingsCache) state.settingsCache = std::make_unique<SettingsCache>();
        SettingsCache& cache = *state.settingsCache;
        if (refreshDue(now, state.appRefreshTick)) {
            state.appRefreshTick = now;
        } else if (const SettingsCache::AppValues values = cache.findApp(appName)) {
            // A served application always has its folder and its level stored.
            const SettingsCache::Value* folder = values.find(kPathKey);
            const SettingsCache::Value* level = values.find(kLevelKey);
            const SettingsCache::Value* size = cache.findSharedValue(kSizeKey);
            if (folder && level && size) {
                out.folder.assign({folder->text});
                out.level = level->number;
                out.sizeLimit = size->number;
                return;
            }
        }
        // Otherwise this application has never been served: read its settings now rather than
        // drop its records while other applications keep taking the refreshes.
    }
    const std::string app(appName);
    std::string folder = resolveAppLogDirectory(state, app);
    if (folder.empty()) folder = fallbackRoot();
    out.folder.assign({folder});
    out.level = readAppLogLevel(state, app);
    out.sizeLimit = static_cast<int32_t>(readMaxFileSize(state));
    std::lock_guard<std::mutex> hold(state.appGuard);
    SettingsCache& cache = *state.settingsCache;
    cache.setAppValue(app, kPathKey, folder);
    cache.setAppNumber(app, kLevelKey, out.level);
    cache.setSharedNumber(kSizeKey, out.sizeLimit);
}

void logFmtExV(LoggerState& state, const char* appName, const CallSite& site, const char* format,
               va_list args) {
    if (!appName || !format || !staysInFolder(site.logName)) return;
    const std::string_view app = appName;
    AppSettings settings;
    appSettings(state, app, settings);
    if (site.level > settings.level || settings.folder.view().empty()) return;

    // The limit is read as a signed number and floored for this call only.
    const int32_t limit = std::max(settings.sizeLimit, static_cast<int32_t>(kSmallestSizeLimit));
    const std::string refused =
        writeRecord(settings.folder.view(), SizeLimit{static_cast<uint64_t>(limit)}, site, processName(), format, args);
    if (!refused.empty()) forwardRecord(appName, site.logName, refused.c_str());
}

}  // namespace velq
