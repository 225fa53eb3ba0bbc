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
    // more is floored. Without a configured folder: fallbackRoot().
    Application,
};

struct Settings {
    std::string folder;  // where the records go, ending in a separator
    bool folderConfigured = false;  // false: the fallback folder
    bool dirNameUsed = false;       // the application's DirName was read as part of the folder (blank included)
    int32_t level = 0;
    bool levelConfigured = false;  // a level word gave the level
    uint32_t sizeRead = 0;         // LogFileMaxSize as read (the default when absent)
    // What a file is held to under this rule. Under Process a 0 leaves the limit in force, which
    // is the default in a fresh process.
    uint64_t sizeLimit = 0;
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
// (any case). Empty when the key is present but blank, or the file could not be read.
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
