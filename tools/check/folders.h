// The check's tries of the log folders: whether this account may create and append to a file in
// each, with the existing log file when asked.
#pragma once

#include <string>

#include "diagnosis.h"

namespace check {

// Tries folder with a file of the check's own and removes it again; folders the try had to make
// are removed when still empty. With a log name, an existing log file is opened for appending
// too, and nothing is written. access is what a record's open would meet.
FolderProbe probeFolder(const std::string& folder, const std::string& logName, Access& access);

}  // namespace check
