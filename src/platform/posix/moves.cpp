// Moving a file to a name that is free, across file systems too.
#include "platform/posix/posix_private.h"

#include <cerrno>
#include <cstdio>
#include <string>

namespace velq::platform {
namespace {
using namespace posix;

bool syncFolder(int dir) {
    Fd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.fd >= 0 && ::fsync(fd.fd) == 0;
}

// Bytes written, fewer when the disk refuses the rest.
std::size_t writeAll(int fd, const char* text, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, text + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// The cross-file-system move: copy into a new file, make it durable, then drop the source.
bool copyThenUnlink(int fromDir, const char* from, int toDir, const char* to) {
    Fd in(::openat(fromDir, from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
    // A copy the process's file-size limit would stop is not begun: its next write would raise
    // SIGXFSZ in the host.
    if (static_cast<uint64_t>(st.st_size) > fileSizeLimit()) return false;
    Fd out(::openat(toDir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
    if (out.fd < 0) return false;
    bool ok = true;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (writeAll(out.fd, buf, static_cast<std::size_t>(n)) != static_cast<std::size_t>(n)) {
            ok = false;
            break;
        }
    }
    ok = ok && ::fsync(out.fd) == 0;
    ok = (::close(out.fd) == 0) && ok;
    out.fd = -1;
    ok = ok && syncFolder(toDir);
    if (!ok) {
        ::unlinkat(toDir, to, 0);
        return false;
    }
    ::unlinkat(fromDir, from, 0);
    return true;
}
}  // namespace

bool moveWithoutReplacing(const std::string& from, const std::string& to, WriteAs who) {
    const Split a = split(from), b = split(to);
    Fd fromDir(openFolder(a.folder, false, who));
    if (fromDir.fd < 0) return false;
    Fd otherDir;
    if (b.folder != a.folder && (otherDir = Fd(openFolder(b.folder, false, who))).fd < 0) return false;
    const int toDir = b.folder == a.folder ? fromDir.fd : otherDir.fd;
    const std::string fromName(a.name), toName(b.name);
    // A rename within one file system is one journalled step, as on Windows, where only a move
    // done as a copy is flushed before the call returns. Names are moved, never what a link at
    // either name points to.
    if (::renameat2(fromDir.fd, fromName.c_str(), toDir, toName.c_str(), RENAME_NOREPLACE) == 0) return true;
    switch (errno) {
        case EINVAL:
        case ENOSYS:  // file system without RENAME_NOREPLACE: link refuses an existing name too
            if (::linkat(fromDir.fd, fromName.c_str(), toDir, toName.c_str(), 0) != 0) return false;
            ::unlinkat(fromDir.fd, fromName.c_str(), 0);
            return true;
        case EXDEV:
            return copyThenUnlink(fromDir.fd, fromName.c_str(), toDir, toName.c_str());
        default:
            return false;
    }
}

bool exchangeForNewFile(const std::string& path, const std::string& to, WriteAs who) {
    const Split a = split(path), b = split(to);
    if (a.folder != b.folder || a.name.empty() || b.name.empty()) return false;
    Fd dir(openFolder(a.folder, false, who));
    if (dir.fd < 0) return false;
    const std::string name(a.name), other(b.name);
    Fd made(::openat(dir.fd, other.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (made.fd < 0) return false;
    if (::renameat2(dir.fd, other.c_str(), dir.fd, name.c_str(), RENAME_EXCHANGE) == 0) return true;
    // Nothing moved: the new file is taken away again, if it is still the one at that name.
    struct stat ours {}, there {};
    if (::fstat(made.fd, &ours) == 0 && ::fstatat(dir.fd, other.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        ours.st_dev == there.st_dev && ours.st_ino == there.st_ino)
        ::unlinkat(dir.fd, other.c_str(), 0);
    return false;
}

}  // namespace velq::platform
