// The posix half of files.cpp: the rules for what is written, whose rights a write uses, and the
// log file itself. The folder walk, the kept folders, the moves and the writing of a line are
// units of their own beside it (posix_private.h).
#include "platform/posix/posix_private.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <dirent.h>
#include <linux/openat2.h>
#include <sys/syscall.h>

namespace velq::platform {

namespace posix {

// statx asked for a few fields costs well under half of a full fstat here, on the record path;
// the size it gives saves the record its size query.
FileCheck checkFile(int fd) {
    constexpr unsigned kWanted = STATX_TYPE | STATX_NLINK | STATX_UID | STATX_SIZE | STATX_INO;
    struct statx st {};
    FileCheck c;
    if (::statx(fd, "", AT_EMPTY_PATH, kWanted, &st) != 0 || (st.stx_mask & kWanted) != kWanted) return c;
    c.plain = S_ISREG(st.stx_mode) && st.stx_nlink == 1;
    c.owner = st.stx_uid;
    c.size = st.stx_size;
    c.inode = st.stx_ino;
    c.devMajor = st.stx_dev_major;
    c.devMinor = st.stx_dev_minor;
    return c;
}

// The kernel's fs.protected_regular rule, on every machine: in a folder others can write, a file
// that belongs neither to this account nor to the folder's owner is not written, for another
// account can make it first and read or erase what goes into it. A service writing for a caller
// writes a file of the caller, root or the folder's owner, and only in a folder of root or the
// caller.
bool writableBy(uid_t fileOwner, const FolderFacts& folder, WriteAs who) {
    if (!folder.known) return false;
    if (who.forCaller) {
        return (folder.owner == 0 || folder.owner == who.caller) &&
               (fileOwner == who.caller || fileOwner == 0 || fileOwner == folder.owner);
    }
    return !folder.othersWrite || fileOwner == folder.owner || fileOwner == ::geteuid();
}

bool forEachName(int dir, const std::function<void(const char*)>& visit) {
    const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* list = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!list) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    while (dirent* entry = ::readdir(list)) visit(entry->d_name);
    ::closedir(list);
    return true;
}

}  // namespace posix

namespace {
using namespace posix;

// The usual case, told without asking for this process's account: a file of the folder's owner,
// or any file in a folder others cannot write.
bool fileOfTheFolder(uid_t fileOwner, const FolderFacts& folder, WriteAs who) {
    return folder.known && !who.forCaller && (!folder.othersWrite || fileOwner == folder.owner);
}

// Who may move another account's file aside: root, or the folder's owner, writing for itself.
bool mayMoveAside(const FolderFacts& folder, WriteAs who) {
    if (who.forCaller || !folder.known) return false;
    const uid_t self = ::geteuid();
    return self == 0 || self == folder.owner;
}

// A file path relative to the current folder opened when no link is on the way; an existing
// file without O_CREAT, a missing one made with O_EXCL.
int openRelativeWithoutLinks(const char* path) {
    open_how how {};
    how.resolve = RESOLVE_NO_SYMLINKS;
    int fd = -1;
    for (int i = 0; i < kOpenTries; ++i) {
        how.flags = static_cast<uint64_t>(kLogFileFlags);
        how.mode = 0;  // refused unless O_CREAT asks for one
        fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
        if (fd >= 0 || errno != ENOENT) return fd;
        how.flags = static_cast<uint64_t>(kNewFileFlags);
        how.mode = 0666;
        fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return fd;
}

// The file name in an open folder, opened as above.
int openIn(int dir, const char* name) {
    int fd = -1;
    for (int i = 0; i < kOpenTries; ++i) {
        fd = ::openat(dir, name, kLogFileFlags);
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = ::openat(dir, name, kNewFileFlags, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return fd;
}

std::atomic<bool> g_noOpenat2{false};

// The log file opened by its folder's walk, which is kept for the next records.
[[gnu::noinline, gnu::cold]] int openLogFileByWalk(const Split& parts, WriteAs who, Opened& out) {
    Reached reached;
    Fd dir(openFolder(parts.folder, false, who, &reached));
    if (dir.fd < 0) return -1;
    struct stat st {};
    if (::fstat(dir.fd, &st) == 0) out.folder = factsOf(st);
    if (!reached.path.empty() && !parts.name.empty()) keptFolders().keep(parts.folder, who, reached, dir.fd);
    if (parts.name.empty()) {
        errno = EISDIR;
        return -1;
    }
    if (!folderAllowed(out.folder, who)) {
        errno = EACCES;
        return -1;
    }
    const std::string name(parts.name);
    const int fd = openIn(dir.fd, name.c_str());
    if (fd >= 0 && !reached.path.empty()) out.privateToUs = reached.privateToUs;
    return fd;
}

// A file in an absolute folder is opened in the folder its last walk kept open; one in a folder
// relative to the current one by its path when that holds no link; otherwise by a walk.
// out.privateToUs tells when the file's folder is one only root and this account can change.
int openLogFile(const char* path, WriteAs who, Opened& out) {
    const Split parts = split(path);
    if (path[0] == '/') {
        const int fd = keptFolders().open(parts.folder, parts.name, who, out);
        if (fd != KeptFolders::kNotKept) return fd;
    } else if (!g_noOpenat2.load(std::memory_order_relaxed) && !who.forCaller) {
        const int fd = openRelativeWithoutLinks(path);
        if (fd >= 0 || (errno != ELOOP && errno != ENOSYS && errno != EPERM)) return fd;
        // EPERM also stands for a filter that refuses the call: the walk's open tells the two apart.
        if (errno == ENOSYS) g_noOpenat2.store(true, std::memory_order_relaxed);
    }
    return openLogFileByWalk(parts, who, out);
}

// What is known of the folder of a file opened by a path relative to the current folder: the
// folder walked again, and the name in it still the file that was opened.
[[gnu::noinline, gnu::cold]] FolderFacts folderOfOpened(const char* path, const FileCheck& file,
                                                        WriteAs who) {
    const Split parts = split(path);
    Fd dir(openFolder(parts.folder, false, who));
    struct stat st {};
    struct statx at {};
    const std::string name(parts.name);
    if (dir.fd < 0 || ::fstat(dir.fd, &st) != 0 ||
        ::statx(dir.fd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO, &at) != 0 || at.stx_ino != file.inode ||
        at.stx_dev_major != file.devMajor || at.stx_dev_minor != file.devMinor)
        return {};
    return factsOf(st);
}

// What a refused open means to the caller.
[[gnu::noinline, gnu::cold]] OpenResult openFailure(int error) {
    if (error == EACCES || error == EPERM || error == EISDIR) return OpenResult::AccessDenied;
    return error == ENOENT ? OpenResult::Missing : OpenResult::Failed;
}

[[gnu::noinline, gnu::cold]] OpenResult refuse(int fd) {
    ::close(fd);
    return kNotAPlainFile;
}
}  // namespace

void makeFolderPath(const std::string& path, WriteAs who) {
    const std::size_t last = ground::lastSeparator(path, ground::Separators::Slash);
    if (last == std::string::npos || last == 0) return;
    const std::string folder = path.substr(0, last);
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;  // nothing to make
    Fd made(openFolder(folder, true, who));
}

bool pathExists(const std::string& path) {
    // A link counts as the name it takes, pointing anywhere or nowhere.
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

uint64_t fileSize(const std::string& path) {
    if (path.empty()) return 0;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<uint64_t>(st.st_size);
}

void LogFile::open() {
    // Read and write, as the C runtime's "a+" opens.
    knownSize_ = -1;
    othersFileMovable_ = false;
    handle_ = -1;
    const WriteAs who = who_;
    Opened where;
    const int fd = !*path_ ? -1 : openLogFile(path_, who, where);
    if (fd < 0) {
        result_ = !*path_ ? OpenResult::Failed : openFailure(errno);
        return;
    }
    // Writing for a caller, every file is looked at: the rule on its owner holds in private
    // folders too.
    if (!where.privateToUs || who.forCaller) {
        const FileCheck file = checkFile(fd);
        if (!file.plain) {
            result_ = refuse(fd);
            return;
        }
        if (!fileOfTheFolder(file.owner, where.folder, who)) {
            const bool own = !who.forCaller && file.owner == ::geteuid();
            if (!where.folder.known && !own) where.folder = folderOfOpened(path_, file, who);
            if (!where.folder.known && !own) {
                result_ = refuse(fd);
                return;
            }
            if (!own && !writableBy(file.owner, where.folder, who)) {
                // Another account's file: refused as the kernel would refuse it, and for a writer
                // who may, to be moved aside for a file of its own.
                ::close(fd);
                othersFileMovable_ = mayMoveAside(where.folder, who);
                result_ = OpenResult::AccessDenied;
                return;
            }
        }
        knownSize_ = static_cast<int64_t>(file.size);
    }
    handle_ = fd;
    result_ = OpenResult::Opened;
}

void LogFile::close() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
    result_ = OpenResult::Failed;
}

uint64_t LogFile::size() const {
    if (handle_ >= 0 && knownSize_ >= 0) return static_cast<uint64_t>(knownSize_);
    off_t size = handle_ < 0 ? -1 : endOf(static_cast<int>(handle_));
    if (size >= 0) knownSize_ = size;  // until the file is written or emptied
    return size < 0 ? 0 : static_cast<uint64_t>(size);
}

bool LogFile::hasRoomFor(std::size_t length) const {
    return fileSizeLimit() == UINT64_MAX || (handle_ >= 0 && fitsSizeLimit(size(), length));
}

bool LogFile::truncate() {
    knownSize_ = -1;
    return handle_ >= 0 && ::ftruncate(static_cast<int>(handle_), 0) == 0;
}

WriteResult LogFile::write(const char* text, std::size_t length) {
    if (handle_ < 0) return WriteResult::Failed;
    const int64_t size = knownSize_;
    knownSize_ = -1;
    switch (writeLine(static_cast<int>(handle_), path_, size, text, length)) {
        case LineWrite::Whole: return WriteResult::Written;
        case LineWrite::Full: return WriteResult::Full;
        default: return WriteResult::Failed;
    }
}

const bool kCaseBlindNames = false;

bool visitFolder(const std::string& folder, WriteAs who, const std::function<void(std::string_view)>& visit) {
    std::string_view path = folder;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    Fd dir(openFolder(path, false, who));
    return dir.fd >= 0 && forEachName(dir.fd, [&](const char* name) { visit(name); });
}

}  // namespace velq::platform
