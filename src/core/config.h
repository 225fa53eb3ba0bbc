// Where the configuration file lives and what its values mean for the log folders, levels and
// size limit. Every reader asks the file anew; only the file's own path is kept.
#pragma once

#include <cstdint>
#include <string>

namespace velq {

struct LoggerState;

std::string configFilePath(LoggerState& state);
std::string fallbackRoot();
// The host executable's file name, read once: it cannot change while the process runs.
const std::string& processName();

// For logFmt and logOneItem: the application is the state's appName.
std::string resolveLogDirectory(LoggerState& state);
int32_t readLogLevel(LoggerState& state);

// For logFmtEx: the application is given.
std::string resolveAppLogDirectory(LoggerState& state, const std::string& appName);
int32_t readAppLogLevel(LoggerState& state, const std::string& appName);

uint32_t readMaxFileSize(LoggerState& state);

// The part of path after its last separator, or all of it.
std::string afterLastSeparator(const std::string& path);

}  // namespace velq
