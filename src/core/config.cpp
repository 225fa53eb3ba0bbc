/*
 * Turns the configuration file's text into a log folder, a level and a size limit. configFilePath
 * finds the file and keeps its path in the state; the readers ask the platform layer for values
 * from it, and refreshSettings gathers one set and hands it to applySettings. The state's guard is
 * a plain std::mutex that these functions lock themselves, so a caller must not already hold it.
 */
#include "core/config.h"

#include <mutex>
#include <vector>

#include "core/logger_state.h"
#include "platform/platform.h"

namespace velq {
namespace {

constexpr const char* kEmpty = kUnsetValue;

std::string readText(LoggerState& state, const std::string& section, const char* key) {
    return platform::readIniString(configFilePath(state), section.c_str(), key, kEmpty);
}

std::string currentAppName(LoggerState& state) {
    std::lock_guard<std::mutex> hold(state.guard);
    return state.appName;
}

void endWithSeparator(std::string& folder) {
    if (!folder.empty() && folder.back() != platform::kPathSeparator) folder += platform::kPathSeparator;
}

}  // namespace

std::string configFilePath(LoggerState& state) {
    {
        // This hold ends before the path is built, so the platform call runs outside the guard and
        // the second lock below does not deadlock on a non-recursive mutex.
        std::lock_guard<std::mutex> hold(state.guard);
        if (!state.configPath.empty()) return state.configPath;
    }
    const char sep = platform::kPathSeparator;
    std::string path = platform::programFilesFolder() + sep + "VELQClient" + sep + "Common" + sep +
                       "VELQClientLog.ini";
    std::lock_guard<std::mutex> hold(state.guard);
    // Another thread may have stored a path between the two holds; the first one stays and this
    // one is dropped.
    if (state.configPath.empty()) state.configPath = path;
    return state.configPath;
}

std::string fallbackRoot() { return platform::systemRoot() + "VELQROOT" + platform::kPathSeparator; }

std::string fallbackLogFolder() { return fallbackRoot() + "VELQlog" + platform::kPathSeparator; }

std::string afterLastSeparator(const std::string& path) {
    std::size_t sep = path.rfind(platform::kPathSeparator);
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

const std::string& processName() {
    static const std::string* name = new std::string(afterLastSeparator(platform::executablePath()));
    return *name;
}

namespace {
// The root folder and the application's folder under it, from one reading of the file.
std::vector<std::string> readFolderParts(LoggerState& state, const std::string& appName) {
    return platform::readIniStrings(configFilePath(state),
                                    {{kPublicSection, kLogPathKey, kEmpty}, {appName.c_str(), kDirNameKey, kEmpty}});
}
}  // namespace

std::string resolveLogDirectory(LoggerState& state) {
    std::vector<std::string> parts = readFolderParts(state, currentAppName(state));
    std::string& folder = parts[0];
    const std::string& dir = parts[1];
    if (platform::sameWord(folder, kEmpty)) return {};
    endWithSeparator(folder);
    if (!platform::sameWord(dir, kEmpty)) {
        folder += dir;
        endWithSeparator(folder);
    }
    // folder is a reference into parts, so without the move the return would copy the text.
    return std::move(folder);
}

int32_t readLogLevel(LoggerState& state) {
    const std::string level = readText(state, currentAppName(state), kLogLevelKey);
    for (const LevelWord& w : kLevelWords)
        if (platform::sameWord(level, w.word)) return w.level;
    // No word matched: 0 lies below LevelError, whereas readAppLogLevel answers LevelError in the
    // same case.
    return 0;
}

std::string resolveAppLogDirectory(LoggerState& state, const std::string& appName) {
    std::vector<std::string> parts = readFolderParts(state, appName);
    std::string& folder = parts[0];
    const std::string& dir = parts[1];
    if (folder.empty() || folder == kEmpty) return {};
    endWithSeparator(folder);
    // With root "D:\logs" the result is "D:\logs\" here, and "D:\logs\app\" when DirName is "app".
    if (dir == kEmpty) return folder;
    folder += dir;
    endWithSeparator(folder);
    return folder;
}

int32_t readAppLogLevel(LoggerState& state, const std::string& appName) {
    const std::string level = readText(state, appName, kLogLevelKey);
    // Compared byte for byte: "Trace" matches nothing here and ends as LevelError, while
    // readLogLevel takes it as LevelTrace.
    for (const LevelWord& w : kLevelWords)
        if (level == w.word) return w.level;
    return LevelError;
}

uint32_t readMaxFileSize(LoggerState& state) {
    return platform::readIniUnsigned(configFilePath(state), kPublicSection, kSizeLimitKey, kDefaultSizeLimit);
}

void refreshSettings(LoggerState& state, bool nameMissing) {
    std::string folder = resolveLogDirectory(state);
    const int32_t level = readLogLevel(state);
    const uint32_t limit = readMaxFileSize(state);
    // applySettings ignores the whole set when the folder is empty, so the fallback goes in first;
    // otherwise the new level and limit would be lost too.
    if (folder.empty()) folder = fallbackLogFolder();
    applySettings(state, folder, level, limit, nameMissing ? processName() : std::string());
}

}  // namespace velq
