#include "perapp/log_fmt_ex.h"

#include <algorithm>
#include <mutex>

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

AppSettings readAppSettings(LoggerState& state, const std::string& appName) {
    AppSettings s;
    s.folder = resolveAppLogDirectory(state, appName);
    if (s.folder.empty()) s.folder = fallbackRoot();
    s.level = readAppLogLevel(state, appName);
    s.sizeLimit = static_cast<int32_t>(readMaxFileSize(state));
    return s;
}

}  // namespace

AppSettings appSettings(LoggerState& state, const std::string& appName) {
    uint32_t now = platform::tickCount();
    {
        std::lock_guard<std::mutex> hold(state.appGuard);
        if (!state.settingsCache) state.settingsCache = std::make_unique<SettingsCache>();
        SettingsCache& cache = *state.settingsCache;
        if (refreshDue(now, state.appRefreshTick)) {
            state.appRefreshTick = now;
        } else if (cache.hasApp(appName)) {
            return {cache.getAppValue(appName, kPathKey), cache.getAppNumber(appName, kLevelKey),
                    cache.getSharedNumber(kSizeKey)};
        }
        // Otherwise this application has never been served: read its settings now rather than
        // drop its records while other applications keep taking the refreshes.
    }
    AppSettings fresh = readAppSettings(state, appName);
    std::lock_guard<std::mutex> hold(state.appGuard);
    SettingsCache& cache = *state.settingsCache;
    cache.setAppValue(appName, kPathKey, fresh.folder);
    cache.setAppNumber(appName, kLevelKey, fresh.level);
    cache.setSharedNumber(kSizeKey, fresh.sizeLimit);
    return fresh;
}

void logFmtExV(LoggerState& state, const char* appName, const CallSite& site, const char* format,
               va_list args) {
    const std::string app = appName;
    AppSettings settings = appSettings(state, app);
    if (site.level > settings.level || settings.folder.empty()) return;

    // The limit is compared with the size as signed numbers, floored for this call only.
    const int32_t limit = std::max(settings.sizeLimit, static_cast<int32_t>(kSmallestSizeLimit));
    writeRecord(settings.folder, SizeLimit{static_cast<uint32_t>(limit), true}, app, site, processName(), format, args);
}

}  // namespace velq
