// The listing and removal of a log's old archives. A folder's names are
// looked at relative to the folder's own descriptor, never through a link, and a file is removed
// only when writing it would be allowed: in a folder other accounts may write, another account
// could have put it there, and removing it is not this writer's to do.

#include "platform/posix/posix_private.h"

#include <cerrno>

namespace velq::platform {
namespace {
using namespace posix;

// The folder of a log's archives, opened as the record path opens it: links on the way followed
// only when root or this account made them.
int openListedFolder(const std::string& folder, WriteAs who, FolderFacts& facts) {
    std::string_view path = folder;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const int fd = openFolder(path, false, who);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0) facts = factsOf(st);
    return fd;
}

bool plainFileAt(int dir, const char* name, struct stat& st) {
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

bool removableFile(const struct stat& st, const FolderFacts& folder, WriteAs who) {
    return writableBy(st.st_uid, folder, who);
}
}  // namespace

bool listPlainFiles(const std::string& folder, WriteAs who, const std::function<bool(std::string_view)>& wanted,
                    std::vector<ListedFile>& out) {
    FolderFacts facts;
    Fd dir(openListedFolder(folder, who, facts));
    if (dir.fd < 0) return false;
    return forEachName(dir.fd, [&](const char* name) {
        struct stat st {};
        if (!wanted(name) || !plainFileAt(dir.fd, name, st)) return;
        ListedFile file;
        file.name = name;
        file.modified = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        file.bytes = static_cast<uint64_t>(st.st_size);
        file.identity = static_cast<uint64_t>(st.st_ino);
        file.removable = removableFile(st, facts, who);
        out.push_back(std::move(file));
    });
}

bool removeListedFile(const std::string& folder, const ListedFile& file, WriteAs who) {
    if (file.name.empty() || file.name.find('/') != std::string::npos || file.name == "." || file.name == "..")
        return false;
    FolderFacts facts;
    Fd dir(openListedFolder(folder, who, facts));
    if (dir.fd < 0) return false;
    struct stat st {};
    if (::fstatat(dir.fd, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    // Another file at the name since the listing (another writer's new archive) is not the one
    // chosen; nor is a link, a second name of a file, or one this writer may not remove.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || static_cast<uint64_t>(st.st_ino) != file.identity ||
        !removableFile(st, facts, who))
        return false;
    return ::unlinkat(dir.fd, file.name.c_str(), 0) == 0 || errno == ENOENT;
}

}  // namespace velq::platform
