// The configuration file: where it lives, its sections and keys, and what their values mean for
// an application's folder, level and size limit. Every reader of the settings (the entry points,
// the broker service, the check command) asks here.
#pragma once

#include <cstdint>
#include <string>

#include "core/call_site.h"
#include "platform/platform.h"

namespace velq {

struct CoreState;

// A log file is never held to less than this.
inline constexpr uint32_t kSmallestSizeLimit = 102400;

// The file's sections and keys, and the value a read falls back to when a key is absent (as a
// value it means "not set").
inline constexpr char kPublicSection[] = "PublicConfig";
inline constexpr char kTradeSection[] = "QOJConfig";
inline constexpr char kLogPathKey[] = "LogPath";
inline constexpr char kSizeLimitKey[] = "LogFileMaxSize";
inline constexpr char kTradeLogPathKey[] = "TradeLogPath";
inline constexpr char kDirNameKey[] = "DirName";    // in an application's section
inline constexpr char kLogLevelKey[] = "LogLevel";  // in an application's section
// How many archives of each log are kept (0 or absent: all); an application's section may set
// its own.
inline constexpr char kMaxArchivesKey[] = "LogFileMaxArchives";
// Nonzero: what the library drops is told to the system's log.
inline constexpr char kDropNoticesKey[] = "LogDropNotices";
inline constexpr char kUnsetValue[] = "empty";
inline constexpr uint32_t kDefaultSizeLimit = 1048576;

// The words LogLevel takes, and the level each one lets through.
struct LevelWord {
    const char* word;
    int32_t level;
};
inline constexpr LevelWord kLevelWords[] = {{"error", LevelError}, {"warning", LevelNotice}, {"trace", LevelTrace}};

// The two rules differ on purpose; callers' folders depend on both as they stand.
enum class SettingsRule {
    // logFmt and logOneItem: "empty" is matched case-blind, as the profile word comparison does; an
    // empty LogPath is no root at all, so the folder is DirName alone, relative to the current
    // folder (and nothing, hence the fallback, when DirName is absent too). A level that is no
    // level word is 0 (nothing written). Without a configured folder: fallbackLogFolder().
    Process,
    // logFmtEx and the broker service: "empty" is matched byte for byte, so "EMPTY" is a folder
    // name here; an empty LogPath counts as absent. Level words are matched byte for byte, and
    // anything else is error. The size limit is read as a signed number, so a limit of 2 GiB or
    // more is floored, and a 0 is floored too. Without a configured folder: fallbackRoot().
    Application,
};

// What LogFileMaxSize sets for a file: a limit, never below the floor, or, where logFmt reads a
// 0 (a text that is no number included), none, and the limit in force stays: kDefaultSizeLimit in
// a process that has read none, else the last one set. An absent key is the default, not a 0.
class SizeLimitSet {
public:
    static constexpr SizeLimitSet keepInForce() { return SizeLimitSet(0); }
    static constexpr SizeLimitSet limit(uint32_t bytes) {
        return SizeLimitSet(bytes < kSmallestSizeLimit ? kSmallestSizeLimit : bytes);
    }
    constexpr bool keepsInForce() const { return bytes_ == 0; }
    // The limit a file is held to once this is set, where inForce was held before.
    constexpr uint32_t heldTo(uint32_t inForce = kDefaultSizeLimit) const {
        return bytes_ != 0 ? bytes_ : inForce < kSmallestSizeLimit ? kSmallestSizeLimit : inForce;
    }

private:
    explicit constexpr SizeLimitSet(uint32_t bytes) : bytes_(bytes) {}
    uint32_t bytes_;  // 0 is free to mean "keep": a limit is never below the floor
};

// LogFileMaxSize under one rule, with why the floor stands in for the number, for the check.
struct SizeSetting {
    // Why the number read is not the limit: it is below the floor, or (logFmtEx, which reads a
    // signed number) 2^31 or more, so negative.
    enum class Floored { No, BelowFloor, Negative };
    uint32_t read = kDefaultSizeLimit;  // as the profile-integer lookup reads it (the default when absent)
    SizeLimitSet limit = SizeLimitSet::limit(kDefaultSizeLimit);
    Floored floored = Floored::No;
};
// The size rule of each entry point, for the number LogFileMaxSize reads as.
SizeSetting sizeSettingOf(uint32_t read, SettingsRule rule);

struct Settings {
    std::string folder;  // where the records go, ending in a separator
    bool folderConfigured = false;  // false: the fallback folder
    bool dirNameSet = false;        // DirName names a folder under this rule (not absent, not "empty"), used or not
    bool dirNameUsed = false;       // the application's DirName was read as part of the folder (blank included)
    int32_t level = 0;
    bool levelConfigured = false;  // a level word of this rule gave the level
    SizeSetting size;
    uint32_t archivesKept = 0;  // LogFileMaxArchives, the application's own first; 0: every archive
    // How the file was read: values from a reading that is not Settled do not replace settings
    // in force (Unusable ones are the fallbacks, and say nothing of the file).
    platform::IniRead read = platform::IniRead::Settled;
};

// True when a reading that went so may stand for the settings: always when Settled, a Fresh one
// only where nothing is in force yet.
inline bool mayApply(platform::IniRead read, bool inForce) {
    return read == platform::IniRead::Settled || (read == platform::IniRead::Fresh && !inForce);
}

// One application's settings under one entry point's rule, from one reading of the file.
Settings readSettings(const std::string& configFile, const std::string& appName, SettingsRule rule);
// The folder alone (the fallback when none is configured).
std::string readFolder(const std::string& configFile, const std::string& appName, SettingsRule rule,
                       platform::IniRead* read = nullptr);
// The trade log's path: TradeLogPath, or the fallback's qojtradelog folder when it reads "empty"
// (any case; an absent key reads so). Empty when the key is present but blank, or the file
// could not be read.
struct TradeLogSetting {
    enum class Source { TradeLogPath, Blank, Fallback, Unread };
    std::string path;
    Source source = Source::Fallback;
    platform::IniRead read = platform::IniRead::Settled;
};
TradeLogSetting readTradeLog(const std::string& configFile);
std::string readTradeLogPath(const std::string& configFile, platform::IniRead* read = nullptr);

// The machine-wide configuration file.
std::string machineConfigFile();
// The state's configuration file: the machine's, computed once per state and never changed after.
const std::string& configFilePath(CoreState& state);
std::string fallbackRoot();
// Where logFmt and logOneItem write when no log root is configured: fallbackRoot() + "VELQlog".
std::string fallbackLogFolder();
// The host executable's file name, read once: it cannot change while the process runs.
const std::string& processName();

}  // namespace velq
