// The log file of one logName in one folder, its size and its numbered archives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace velq {

inline constexpr int kArchiveCount = 65534;

inline constexpr std::string_view kLogExtension = ".log";

// True when logName keeps its file inside its folder: not null, no ".." component, no leading
// separator, no drive or stream colon, no control character. An inner separator names a
// sub-folder, as it always has.
bool staysInFolder(const char* logName);

// folder + logName + ".log", appended to out (a std::string or a TextBuffer).
template <typename Text>
Text& appendLogFilePath(Text& out, std::string_view folder, std::string_view logName) {
    out.append(folder);
    out.append(logName);
    out.append(kLogExtension);
    return out;
}
std::string logFilePath(std::string_view folder, std::string_view logName);

// folder + logName + "_" + number in five digits + ".log".
std::string archiveName(const std::string& folder, const std::string& logName, int number);

// The archive name with the lowest free number, or empty text when all are taken.
std::string findFreeArchiveName(const std::string& folder, const std::string& logName,
                                platform::WriteAs who = platform::WriteAs::self());

// A file's size; 0 when it is missing or cannot be queried.
uint64_t fileSizeOf(std::string_view path);

// Moves a full log file aside under its lowest free archive name; true when it was moved. When
// the move fails (another writer archived it first, a reader holds it), the file stays and the
// next record tries again; when no name is free, none is looked for again for that file until
// the settings are next refreshed. The caller appends its record either way.
// With archivesKept, the oldest archives beyond that number are removed once the file has moved.
bool archiveFullFile(std::string_view folder, std::string_view logName, std::string_view path,
                     uint32_t archivesKept = 0, platform::WriteAs who = platform::WriteAs::self());

// The settings were read again: archive names found all taken are looked for again.
void forgetUsedUpArchives();

// The size at which a log file is full, compared with the whole 64-bit size, and how many of its
// archives are kept (0: all).
struct SizeLimit {
    uint64_t bytes;
    uint32_t archivesKept = 0;
    bool reachedBy(uint64_t size) const { return size >= bytes; }
};

enum class AppendResult { Written, AccessDenied, Failed };

// For a record that writes nothing after all (its message could not be made): the folder is made
// and a full file moved aside, as for a record that writes.
void archiveIfFull(std::string_view folder, std::string_view logName, SizeLimit limit,
                   platform::WriteAs who = platform::WriteAs::self());

// Appends one record line to folder + logName + ".log", creating the folder when it is missing
// and moving a full file aside first. One open, one size query, one write and one close when
// nothing else is needed. Everything it opens, makes, moves and removes is done with who's rights
// (as for every call here that takes one): this process's own, or those of the caller a
// privileged service writes for.
AppendResult appendLine(std::string_view folder, std::string_view logName, std::string_view line, SizeLimit limit,
                        platform::WriteAs who = platform::WriteAs::self());

// Appends text to the file at path as it is, with this process's rights: no folder is made, no
// size looked at.
AppendResult appendText(const char* path, std::string_view text);

}  // namespace velq
