// The log file of one logName in one folder, its size and its numbered archives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace velq {

inline constexpr uint32_t kSmallestSizeLimit = 102400;
inline constexpr int kArchiveCount = 65534;

inline constexpr std::string_view kLogExtension = ".log";

// folder + logName + ".log".
std::string logFilePath(std::string_view folder, std::string_view logName);

// folder + logName + "_" + number in five digits + ".log".
std::string archiveName(const std::string& folder, const std::string& logName, int number);

// The archive name with the lowest free number, or empty text when all are taken.
std::string findFreeArchiveName(const std::string& folder, const std::string& logName);

// Low 32 bits of a file's size; 0 when it is missing or cannot be queried.
uint32_t fileSizeOf(std::string_view path);

// Moves a full log file aside under its lowest free archive name. When no name is free or the
// move fails (another writer archived it first, a reader holds it), the file stays and the
// next record tries again: the caller appends its record either way.
void archiveFullFile(std::string_view folder, std::string_view logName, std::string_view path);

// The size at which a log file is full. logFmtEx compares the size as a signed number.
struct SizeLimit {
    uint32_t bytes;
    bool signedSize;
    bool reachedBy(uint32_t size) const {
        return signedSize ? static_cast<int32_t>(size) >= static_cast<int32_t>(bytes) : size >= bytes;
    }
};

enum class AppendResult { Written, AccessDenied, Failed };

// Appends one record line to folder + logName + ".log", creating the folder when it is missing
// and moving a full file aside first. One open, one size query, one write and one close when
// nothing else is needed.
AppendResult appendLine(std::string_view folder, std::string_view logName, std::string_view line, SizeLimit limit);

// When the open found the file's folder missing: makes the folder and opens the file again.
void makeFolderIfMissing(platform::LogFile& file, std::string_view folder);

// Appends text to the file at path as it is: no folder is made, no size looked at.
AppendResult appendText(const std::string& path, const std::string& text);

}  // namespace velq
