// Walking a folder path one name at a time, links checked on the way.
#include "platform/posix/posix_private.h"

#include <cerrno>
#include <string>
#include <vector>

namespace velq::platform::posix {
namespace {
// A symbolic link on the way to a folder is followed only when root or this account made it:
// one made by another account could send a privileged writer into a folder that account may not
// write itself (the rule fs.protected_symlinks applies to sticky folders, here for every folder).
bool trustedLink(const struct stat& st, WriteAs who) { return trustedOwner(st.st_uid, who); }

struct Walked {
    std::string name;
    bool ours, othersWrite, sticky;
    FolderFacts facts;
};

Walked walked(std::string name, int fd, WriteAs who) {
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    return {std::move(name), known && trustedOwner(st.st_uid, who), !known || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0,
            known && (st.st_mode & S_ISVTX) != 0, known ? factsOf(st) : FolderFacts{}};
}

void splitInto(std::vector<std::string>& pending, std::string_view path) {
    for (std::size_t end = path.size(); end > 0;) {
        std::size_t slash = path.rfind('/', end - 1);
        std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        if (end > begin) pending.emplace_back(path.substr(begin, end - begin));
        if (slash == std::string_view::npos) break;
        end = slash;
    }
}
}  // namespace

[[gnu::noinline, gnu::cold]] int openFolder(std::string_view folder, bool make, WriteAs who, Reached* reached) {
    // The names still to walk, the next one last, so that a link's target can go in front.
    std::vector<std::string> pending;
    splitInto(pending, folder);
    const bool absolute = !folder.empty() && folder[0] == '/';
    Fd dir(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::vector<Walked> path;  // the folders walked through, the root first
    if (dir.fd >= 0) path.push_back(walked("", dir.fd, who));
    int links = 0;
    while (dir.fd >= 0 && !pending.empty()) {
        std::string name = std::move(pending.back());
        pending.pop_back();
        if (name == ".") continue;
        int next = ::openat(dir.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && make) {
            if (::mkdirat(dir.fd, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
            next = ::openat(dir.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next >= 0) {
            dir = Fd(next);
            if (name != "..") {
                path.push_back(walked(std::move(name), dir.fd, who));
            } else if (path.size() > 1) {
                path.pop_back();
            }
            continue;
        }
        if (errno != ENOTDIR && errno != ELOOP) return -1;
        // A link, or something that is no folder. The link is read from the very object whose
        // owner was checked, so that swapping it in between changes nothing.
        Fd link(::openat(dir.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (link.fd < 0 || ::fstat(link.fd, &st) != 0) return -1;
        if (!S_ISLNK(st.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        if (!trustedLink(st, who) || ++links > 40) {
            errno = ELOOP;
            return -1;
        }
        char target[4096];
        ssize_t n = ::readlinkat(link.fd, "", target, sizeof target);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) {
            errno = ELOOP;
            return -1;
        }
        const std::string_view to(target, static_cast<std::size_t>(n));
        splitInto(pending, to);
        if (to[0] == '/') {
            dir = Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            path.resize(1);
        }
    }
    if (reached && absolute && dir.fd >= 0) {
        reached->path.clear();
        reached->privateToUs = true;
        for (std::size_t i = 0; i < path.size(); ++i) {
            if (i > 0) reached->path.append("/").append(path[i].name);
            const bool last = i + 1 == path.size();
            if (!path[i].ours || (path[i].othersWrite && (last || !path[i].sticky))) reached->privateToUs = false;
        }
        if (reached->path.empty()) reached->path = "/";
        reached->last = path.back().facts;
    }
    const int fd = dir.fd;
    dir.fd = -1;
    return fd;
}

Split split(std::string_view path) {
    const std::size_t slash = ground::lastSeparator(path, ground::Separators::Slash);
    if (slash == std::string_view::npos) return {{}, path};
    return {path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1)};
}

}  // namespace velq::platform::posix
