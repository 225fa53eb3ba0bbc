// Log files: opening for one append, sizes, folders, moves without replacing and folder listings.
#include "platform/platform.h"

// The posix half is its own units, in posix/ (posix_private.h).
#if defined(_WIN32)
#include "platform/win32/files.inc"
#endif

namespace velq::platform {

LogFile::LogFile(const char* path, WriteAs who, std::string_view makeFolder) : path_(path ? path : ""), who_(who) {
    open();
    if (result_ == OpenResult::Missing && !makeFolder.empty()) {
        makeFolderPath(std::string(makeFolder), who_);
        reopen();
    }
}

LogFile::~LogFile() { close(); }

void LogFile::reopen() {
    close();
    open();
}

#if defined(_WIN32)
// Another account's file is never given to this writer to move aside here.
bool exchangeForNewFile(const std::string&, const std::string&, WriteAs) { return false; }
#endif

}  // namespace velq::platform
