// Where the configuration file lives and what its values mean for the log folders, levels and
// size limit. Every reader asks the file anew; only the file's own path is kept.
#pragma once

#include <cstdint>
#include <string>

#include "core/call_site.h"

namespace velq {

struct LoggerState;

// The file's sections and keys, and the value a read falls back to when a key is absent.
inline constexpr char kPublicSection[] = "PublicConfig";
inline constexpr char kTradeSection[] = "QOJConfig";
inline constexpr char kLogPathKey[] = "LogPath";
inline constexpr char kSizeLimitKey[] = "LogFileMaxSize";
inline constexpr char kTradeLogPathKey[] = "TradeLogPath";
inline constexpr char kDirNameKey[] = "DirName";      // in an application's section
inline constexpr char kLogLevelKey[] = "LogLevel";    // in an application's section
inline constexpr char kUnsetValue[] = "empty";
inline constexpr uint32_t kDefaultSizeLimit = 1048576;

// The words LogLevel takes, and the level each one lets through.
struct LevelWord {
    const char* word;
    int32_t level;
};
inline constexpr LevelWord kLevelWords[] = {{"error", LevelError}, {"warning", LevelNotice}, {"trace", LevelTrace}};

std::string configFilePath(LoggerState& state);
std::string fallbackRoot();
// Where logFmt and logOneItem write when no log root is configured: fallbackRoot() + "VELQlog".
std::string fallbackLogFolder();
// The host executable's file name, read once: it cannot change while the process runs.
const std::string& processName();

// The two resolutions differ on purpose; callers' folders depend on both rules as they stand.
// For logFmt and logOneItem (the application is the state's appName): "empty", the value the
// reads fall back to, is matched case-blind, as the profile word comparison does; an empty
// LogPath is no root at all, so the folder is DirName alone, relative to the current folder
// (and nothing, hence the fallback, when DirName is absent too).
std::string resolveLogDirectory(LoggerState& state);
int32_t readLogLevel(LoggerState& state);

// For logFmtEx (the application is given): "empty" is matched byte for byte, so "EMPTY" is a
// folder name here; an empty LogPath counts as absent, so the caller falls back.
std::string resolveAppLogDirectory(LoggerState& state, const std::string& appName);
int32_t readAppLogLevel(LoggerState& state, const std::string& appName);

uint32_t readMaxFileSize(LoggerState& state);

// logFmt's refresh: reads the folder (the fallback folder when none is configured), the level
// and the size limit, and stores them in state as applySettings does. With nameMissing the
// host's name is stored too.
void refreshSettings(LoggerState& state, bool nameMissing);

// The part of path after its last separator, or all of it.
std::string afterLastSeparator(const std::string& path);

}  // namespace velq
