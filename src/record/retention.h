// How many archives of a log are kept: after a rotation has moved a file aside, the oldest ones
// beyond LogFileMaxArchives are removed. Which ones is decided here from a listing; the listing
// and the removal are the platform's, which never follows a link and leaves alone what this
// writer may not remove in a folder other accounts share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace velq {

// The archive number in name when it is one of baseName's archive names (baseName + "_" + five
// digits + ".log", in the letter case rule of the system's names); 0 otherwise.
int archiveNumberOf(std::string_view name, std::string_view baseName);

// The archives one listing found: which of them go so that at most keep stay. The oldest by
// modification time go first; among archives of one time, the lower number first. Indexes into
// archives, oldest first; none when keep is 0 (every archive kept).
std::vector<std::size_t> archivesToRemove(const std::vector<platform::ListedFile>& archives,
                                          const std::vector<int>& numbers, uint32_t keep);

// The archives of logName in folder (logName may name a sub-folder, as for its log file) that
// this writer (with who's rights) could remove: their names, sizes and times. Empty when the folder cannot be read.
struct ArchiveListing {
    std::string folder;  // where they lie, ending in a separator
    std::vector<platform::ListedFile> files;
    std::vector<int> numbers;  // the archive number of each file
};
ArchiveListing listArchives(std::string_view folder, std::string_view logName,
                            platform::WriteAs who = platform::WriteAs::self());

// Removes the oldest archives of logName in folder beyond keep; nothing when keep is 0. The
// number removed.
std::size_t removeOldArchives(std::string_view folder, std::string_view logName, uint32_t keep,
                              platform::WriteAs who = platform::WriteAs::self());

}  // namespace velq
