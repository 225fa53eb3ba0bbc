/*
 * Reads settings from a configuration file and records, beside each result, how it came about:
 * configured, defaulted, raised to a floor or not readable. SettingsRule picks between two sets of
 * comparisons and defaults, and readSettings and readFolder share resolveFolder so that they agree
 * on the folder. The readers take the file's path and keep nothing between calls; configFilePath
 * is the one function here that touches a CoreState, and it locks the guard itself.
 */
#include "core/settings.h"

#include <mutex>
#include <vector>

#include "core/core_state.h"
#include "platform/platform.h"
#include "velqlog_layout.h"

namespace velq {
namespace {

// Empty text stays empty: a separator added to it would turn a relative folder into one at the
// root.
void endWithSeparator(std::string& folder) {
    if (!folder.empty() && folder.back() != platform::kPathSeparator) folder += platform::kPathSeparator;
}

// "empty" under the rule's comparison.
bool isEmptyWord(const std::string& value, SettingsRule rule) {
    // "EMPTY" therefore means unset under Process but is an ordinary value under Application.
    return rule == SettingsRule::Process ? platform::sameWord(value, kUnsetValue) : value == kUnsetValue;
}

// The configured folder from the root and DirName values, or empty text when none is configured.
std::string configuredFolder(std::string root, const std::string& dir, SettingsRule rule, bool& dirUsed) {
    dirUsed = false;
    // Under Process an empty root goes on, so DirName "app" alone gives the relative folder
    // "app\"; under Application it ends here and the caller falls back.
    if (isEmptyWord(root, rule) || (rule == SettingsRule::Application && root.empty())) return {};
    endWithSeparator(root);
    if (!isEmptyWord(dir, rule)) {
        dirUsed = true;
        root += dir;
        endWithSeparator(root);
    }
    return root;
}

void resolveFolder(Settings& out, std::string root, const std::string& dir, SettingsRule rule) {
    // dirNameSet says that the file names a folder, dirNameUsed that it became part of the path.
    // They differ when DirName is given but LogPath is not.
    out.dirNameSet = !isEmptyWord(dir, rule);
    out.folder = configuredFolder(std::move(root), dir, rule, out.dirNameUsed);
    out.folderConfigured = !out.folder.empty();
    // The fallbacks differ by rule: Process gets the log folder under the fallback root,
    // Application the root itself.
    if (!out.folderConfigured) out.folder = rule == SettingsRule::Process ? fallbackLogFolder() : fallbackRoot();
}

}  // namespace

SizeSetting sizeSettingOf(uint32_t read, SettingsRule rule) {
    SizeSetting out;
    out.read = read;
    if (rule == SettingsRule::Process) {
        if (read == 0) {
            // Zero under Process sets no limit of its own and leaves the current one standing;
            // under Application it is raised to the smallest limit like other low values.
            out.limit = SizeLimitSet::keepInForce();
            return out;
        }
        if (read < kSmallestSizeLimit) out.floored = SizeSetting::Floored::BelowFloor;
    } else if (int32_t(read) < 0) {
        // A value from 2147483648 up counts as negative here, so 4294967295 (-1) becomes the
        // smallest limit. Under Process the same number is taken as unsigned and stands.
        out.floored = SizeSetting::Floored::Negative;
    } else if (read < kSmallestSizeLimit) {
        out.floored = SizeSetting::Floored::BelowFloor;
    }
    out.limit = SizeLimitSet::limit(out.floored == SizeSetting::Floored::No ? read : kSmallestSizeLimit);
    return out;
}

Settings readSettings(const std::string& configFile, const std::string& appName, SettingsRule rule) {
    platform::IniRead strings = platform::IniRead::Settled, number = platform::IniRead::Settled;
    std::vector<std::string> values =
        platform::readIniStrings(configFile, {{kPublicSection, kLogPathKey, kUnsetValue},
                                              {appName.c_str(), kDirNameKey, kUnsetValue},
                                              {appName.c_str(), kLogLevelKey, kUnsetValue}},
                                 &strings);
    Settings out;
    resolveFolder(out, std::move(values[0]), values[1], rule);

    // The level when no word matches. Under Application an unknown word and "error" both give
    // LevelError; only levelConfigured tells them apart.
    out.level = rule == SettingsRule::Process ? 0 : LevelError;
    for (const LevelWord& word : kLevelWords) {
        const bool match = rule == SettingsRule::Process ? platform::sameWord(values[2], word.word) : values[2] == word.word;
        if (match) {
            out.level = word.level;
            out.levelConfigured = true;
            break;
        }
    }

    out.size = sizeSettingOf(
        platform::readIniUnsigned(configFile, kPublicSection, kSizeLimitKey, kDefaultSizeLimit, &number), rule);
    // The strings and the size come from separate reads, so the worse of the two outcomes stands
    // for the whole set.
    out.read = platform::worseOf(strings, number);
    // The public value serves as the default for the application's own: with 5 in the public
    // section, an application without the key gets 5 and one that sets 2 gets 2. With neither, the
    // result is 0.
    out.archivesKept = platform::readIniUnsigned(
        configFile, appName.c_str(), kMaxArchivesKey,
        platform::readIniUnsigned(configFile, kPublicSection, kMaxArchivesKey, 0));
    return out;
}

std::string readFolder(const std::string& configFile, const std::string& appName, SettingsRule rule,
                       platform::IniRead* read) {
    std::vector<std::string> values = platform::readIniStrings(
        configFile, {{kPublicSection, kLogPathKey, kUnsetValue}, {appName.c_str(), kDirNameKey, kUnsetValue}}, read);
    Settings out;
    resolveFolder(out, std::move(values[0]), values[1], rule);
    return std::move(out.folder);
}

TradeLogSetting readTradeLog(const std::string& configFile) {
    TradeLogSetting out;
    std::string path = platform::readIniString(configFile, kTradeSection, kTradeLogPathKey, kUnsetValue, &out.read);
    using Source = TradeLogSetting::Source;
    // Tested before the path is looked at: an unusable read also hands back some text, which would
    // otherwise pass for a setting. The path stays empty.
    if (out.read == platform::IniRead::Unusable) {
        out.source = Source::Unread;  // the fallback's answer is no reading of the file
    } else if (platform::sameWord(path, kUnsetValue)) {
        out.source = Source::Fallback;
        out.path = fallbackRoot() + VELQ_LAYOUT_TRADE_FOLDER + platform::kPathSeparator + VELQ_LAYOUT_TRADE_FILE;
    } else {
        // A key present with nothing after it also leaves the path empty, so callers need source
        // to tell Blank from Unread.
        out.source = path.empty() ? Source::Blank : Source::TradeLogPath;
        out.path = std::move(path);
    }
    return out;
}

std::string readTradeLogPath(const std::string& configFile, platform::IniRead* read) {
    TradeLogSetting setting = readTradeLog(configFile);
    if (read) *read = setting.read;
    return std::move(setting.path);
}

std::string machineConfigFile() {
    static constexpr const char* kFolders[] = VELQ_LAYOUT_CONFIG_FOLDERS;
    const char sep = platform::kPathSeparator;
    std::string path = platform::programFilesFolder() + sep;
    // The folder list ends in a null pointer, which stops the loop; a list without it would be
    // read past its end.
    for (const char* const* folder = kFolders; *folder; ++folder) path.append(*folder) += sep;
    return path + VELQ_LAYOUT_CONFIG_NAME;
}

// The returned reference is used after the guard is let go, which holds only while configPath is
// not changed once it is set.
const std::string& configFilePath(CoreState& state) {
    {
        std::lock_guard<std::mutex> hold(state.guard);
        if (!state.configPath.empty()) return state.configPath;
    }
    std::string path = machineConfigFile();
    std::lock_guard<std::mutex> hold(state.guard);
    if (state.configPath.empty()) state.configPath = std::move(path);
    return state.configPath;
}

std::string fallbackRoot() { return platform::systemRoot() + VELQ_LAYOUT_FALLBACK_ROOT + platform::kPathSeparator; }

std::string fallbackLogFolder() { return fallbackRoot() + VELQ_LAYOUT_FALLBACK_LOG + platform::kPathSeparator; }

const std::string& processName() {
    // Built on the first call, with other threads waiting until it is done, and not destroyed at
    // exit, so late callers still find the name.
    static ground::NoDestructor<const std::string> name(platform::nameOf(platform::executablePath()));
    return *name;
}

}  // namespace velq
