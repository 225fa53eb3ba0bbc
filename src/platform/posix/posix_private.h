// What the POSIX units of the files layer share: the account a write is judged for, what is known
// of a folder and a file, the walk of a folder path, the kept folders, and the write of one line.
// Private to src/platform/posix/.
//
// Log folders may sit below a folder every account can write, and the writer may be root. So no
// file is opened, made, moved or listed through a symbolic link another account planted, and
// only a regular file with one name is ever written or emptied: never a link to someone else's
// file, a FIFO or a device, and no open waits on either. In a folder others can write, a file of
// another account is not written either.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/platform.h"

namespace velq::platform::posix {

// Every log file open: never through a final symbolic link; never waiting on a FIFO, a device or
// another process's lease on the file; never taking a terminal. O_NONBLOCK changes nothing for
// the regular files that pass the check after the open, so it stays on their descriptors.
// An existing file is opened without O_CREAT and a missing one made with O_EXCL, so that what is
// opened never depends on fs.protected_regular: the library applies that rule itself.
constexpr int kLogFileFlags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
constexpr int kNewFileFlags = kLogFileFlags | O_CREAT | O_EXCL;
// A name that comes and goes between the two opens is tried again this often.
constexpr int kOpenTries = 3;

// Whose rights a write uses (WriteAs) comes with each call and is handed down; a caller's account
// is a uid as it stands.
static_assert(sizeof(uid_t) == sizeof(uint32_t) && static_cast<uid_t>(-1) == UINT32_MAX);

// Whose links are followed and whose folders count as private: root's and this process's own;
// for a caller, root's alone (the caller may not send root's writes where it wants).
inline bool trustedOwner(uid_t owner, WriteAs who) {
    return owner == 0 || (!who.forCaller && owner == ::geteuid());
}

// What the record path knows of the folder a file is opened in.
struct FolderFacts {
    bool known = false;
    bool othersWrite = true;
    uid_t owner = static_cast<uid_t>(-1);
};
inline FolderFacts factsOf(const struct stat& st) {
    return {true, (st.st_mode & (S_IWGRP | S_IWOTH)) != 0, st.st_uid};
}

// A service writing for a caller makes and writes files only in folders of root or the caller.
inline bool folderAllowed(const FolderFacts& folder, WriteAs who) {
    return !who.forCaller || (folder.known && (folder.owner == 0 || folder.owner == who.caller));
}

// Whether who may write (or remove) a file of fileOwner in that folder: the kernel's
// fs.protected_regular rule on every machine, and a service's caller's rights where it acts.
bool writableBy(uid_t fileOwner, const FolderFacts& folder, WriteAs who);

// Calls visit with each name in the open folder dir (dir itself is left open); false when it
// cannot be listed.
bool forEachName(int dir, const std::function<void(const char*)>& visit);

// The only kind of file a record goes to: a regular file no other name shares, so that neither a
// link to another account's file nor a FIFO or device is ever written on its behalf.
struct FileCheck {
    bool plain = false;
    uid_t owner = 0;
    uint64_t size = 0;
    uint64_t inode = 0;
    uint32_t devMajor = 0, devMinor = 0;
};
FileCheck checkFile(int fd);

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The size of an open file. Seeking to its end is cheaper than fstat; the offset does not matter
// to appends or pread.
inline off_t endOf(int fd) { return ::lseek(fd, 0, SEEK_END); }

// Milliseconds of a coarse monotonic clock: cheap enough for every record.
int64_t nowMs();

// ---- The walk of a folder path (folder_walk.cpp) ---------------------------------------------

// A path as its folder and its last name.
struct Split {
    std::string_view folder, name;
};
Split split(std::string_view path);

// Where the walk of an absolute folder came to: the path without links, and whether only root
// and this account can change what is in it. Then nobody else can have put a link, a second name
// or a FIFO at a name inside, nor swapped a folder on the way: each folder on it belongs to root
// or this account, none but the last may be written by others unless sticky (where they cannot
// move what is not theirs), and the last may not be written by others at all.
struct Reached {
    std::string path;
    bool privateToUs = false;
    FolderFacts last;  // the folder reached itself
};

// The folder (a path without its last name; empty for the current folder) opened as a directory
// (O_PATH) for the *at calls, walked one name at a time, following only links of owners trusted
// for who; with make, missing folders are made on the way. -1 with errno set when it cannot be
// opened, ELOOP for a link not to be followed. With reached, an absolute folder also tells where
// it came to.
int openFolder(std::string_view folder, bool make, WriteAs who, Reached* reached = nullptr);

// ---- Folders kept open from one record to the next (kept_folders.cpp) --------------------------

// What the opener learnt of where a file is.
struct Opened {
    bool privateToUs = false;
    FolderFacts folder;
};

// Absolute folders as their last walk found them, kept open for a few seconds, so that a record
// opens its file relative to the very folder that was checked in one call, even once the path
// leads elsewhere. A kept descriptor is used only while it provably is the one kept: each use
// first confirms that its number still holds the open the library made (kept_folders.cpp), and a
// fork child drops them all, for a host's child commonly closes every descriptor and opens others.
class KeptFolders {
public:
    KeptFolders();
    ~KeptFolders();
    KeptFolders(const KeptFolders&) = delete;
    KeptFolders& operator=(const KeptFolders&) = delete;

    // Returned by open when no usable entry is kept: the caller walks.
    static constexpr int kNotKept = -2;
    // The file name (at most 255 bytes) in folder opened as that folder's last walk for who left
    // it, made when missing; out says what that walk found, checked afresh now. kNotKept when
    // none is kept, it is old, changed meanwhile, or its number no longer names it; otherwise
    // the open's own result (-1 with errno).
    int open(std::string_view folder, std::string_view name, WriteAs who, Opened& out);
    // Keeps the walk of folder for who, whose open folder is dir (the caller keeps its own).
    void keep(std::string_view folder, WriteAs who, const Reached& reached, int dir);
    // The entry is not used again until the next walk of its folder.
    void forget(std::string_view folder, WriteAs who);

    // Around fork: no entry changes while the process forks, and the child keeps none.
    void beforeFork();
    void afterForkInParent();
    void afterForkInChild();

private:
    struct Entry {
        std::string folder;
        WriteAs account;
        int dir = -1;  // the walked folder, O_PATH; -1 once its number is no longer known to be ours
        off_t mark = 0;  // the position its open was given; 0 where the folder takes none
        dev_t device = 0;
        ino_t inode = 0;
        bool privateToUs = false;
        FolderFacts facts;
        int64_t until = 0;
    };
    // The entry's number no longer names its folder: given up without closing it.
    void abandon(std::string_view folder, WriteAs who);
    int makeIn(int dir, const char* name, uint32_t seen);

    std::mutex guard_;
    std::vector<Entry> entries_;
    // Counts the changes to the entries, for the copies threads keep of one.
    std::atomic<uint32_t> generation_{1};
};
// The one of this process (its fork handlers registered).
KeptFolders& keptFolders();

// ---- Writing one line (cut_lines.cpp) ---------------------------------------------------------

// The process's file-size limit (RLIMIT_FSIZE) in bytes, UINT64_MAX for none, as last read
// (cut_lines.cpp says when): no write starts at or crosses it.
uint64_t fileSizeLimit();
// Has every thread read that limit again at its next write.
void readFileSizeLimitAgain();
// True when a file of size bytes may grow by length under that limit (read again before a no).
bool fitsSizeLimit(uint64_t size, std::size_t length);

enum class LineWrite { Whole, Full, Failed };
// Writes a record line to the log file fd (at path, O_APPEND) with one system write. size is the
// file's size as last known (-1 when unknown). Full: the file cannot grow by the line (the
// process's file-size limit); nothing is then left of the line in the file. A write a full disk
// cuts short takes its bytes back while nobody wrote after them; else this process's next write
// to the file ends the cut line first.
LineWrite writeLine(int fd, const char* path, int64_t size, const char* text, std::size_t length);

}  // namespace velq::platform::posix
