// The folders last walked, kept open, and log files opened in them.
#include "platform/posix/posix_private.h"

#include <cerrno>
#include <cstring>
#include <time.h>

namespace velq::platform::posix {

// A folder's walk is trusted for a few seconds: a folder that others may write only from now on
// is seen as such at the next walk. The walked folder itself stays open: a record opens its file
// relative to it in one call, so that it writes into the very folder that was checked, even once
// the path leads elsewhere (the folder removed and made again by another account, whose open then
// fails and walks again).
//
// An entry's descriptor number is never closed while other threads may use it: a later walk puts
// its folder under the same number (dup3). The host may still close it, and open something else
// under it: so each use first asks the number for the device and inode of what it names, and
// walks again unless they are the kept folder's; the folder's mode and owner are taken from that
// same answer, never from the entry alone. A record that finds the entries changed during its
// open closes what it opened and walks instead, and a missing file is made only under the guard,
// never in a folder another entry holds by then.
namespace {
constexpr std::size_t kKeptFolders = 16;
constexpr int64_t kKeptForMs = 5000;

// Each thread's copy of the entry it used last, so that a record to the same folder as the one
// before takes no lock: valid while no entry of its KeptFolders has been kept or forgotten since.
// Plain bytes, so that threads leave nothing to destroy.
struct LastKept {
    const KeptFolders* of;
    uint32_t generation;
    Account account;
    int dir;
    dev_t device;
    ino_t inode;
    bool privateToUs;
    int64_t until;
    std::size_t folderSize;
    char folder[256];
};
thread_local LastKept t_last;

void beforeFork() { keptFolders().beforeFork(); }
void afterForkInParent() { keptFolders().afterForkInParent(); }
void afterForkInChild() { keptFolders().afterForkInChild(); }
}  // namespace

int64_t nowMs() {
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

KeptFolders& keptFolders() {
    static KeptFolders* const kept = [] {
        auto* made = new KeptFolders;  // never destroyed: threads may still log while the process exits
        onFork(beforeFork, afterForkInParent, afterForkInChild);
        return made;
    }();
    return *kept;
}

KeptFolders::KeptFolders() { entries_.reserve(kKeptFolders); }

KeptFolders::~KeptFolders() {
    for (const Entry& e : entries_)
        if (e.dir >= 0) ::close(e.dir);
}

void KeptFolders::beforeFork() { guard_.lock(); }
void KeptFolders::afterForkInParent() { guard_.unlock(); }

// The child has one thread, this one: the descriptors are closed under it, and no copy of an
// entry is valid any more.
void KeptFolders::afterForkInChild() {
    for (Entry& e : entries_) {
        if (e.dir >= 0) ::close(e.dir);
        e.dir = -1;
        e.until = 0;
    }
    generation_.fetch_add(1, std::memory_order_seq_cst);
    guard_.unlock();
}

[[gnu::noinline, gnu::cold]] void KeptFolders::keep(std::string_view folder, const Account& who,
                                                    const Reached& reached, int dir) {
    struct stat st {};
    if (::fstat(dir, &st) != 0) return;
    std::lock_guard<std::mutex> hold(guard_);
    // Before the number changes what it opens, so that a record opening through it meanwhile sees it.
    generation_.fetch_add(1, std::memory_order_seq_cst);
    Entry* e = nullptr;
    for (Entry& candidate : entries_) {
        if (candidate.folder == folder && candidate.account == who) e = &candidate;
    }
    if (!e && entries_.size() < kKeptFolders) e = &entries_.emplace_back();
    if (!e) {  // the entry walked longest ago gives its place
        e = &entries_.front();
        for (Entry& candidate : entries_) {
            if (candidate.until < e->until) e = &candidate;
        }
    }
    struct stat held {};
    const bool stillOurs = e->dir >= 0 && ::fstat(e->dir, &held) == 0 && held.st_dev == e->device &&
                           held.st_ino == e->inode;
    if (stillOurs) {
        if (::dup3(dir, e->dir, O_CLOEXEC) < 0) e->dir = -1;
    } else {
        e->dir = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    }
    e->folder.assign(folder);
    e->account = who;
    e->device = st.st_dev;
    e->inode = st.st_ino;
    e->privateToUs = reached.privateToUs;
    e->until = e->dir >= 0 ? nowMs() + kKeptForMs : 0;
}

[[gnu::noinline, gnu::cold]] void KeptFolders::forget(std::string_view folder, const Account& who) {
    std::lock_guard<std::mutex> hold(guard_);
    for (Entry& e : entries_) {
        if (e.folder == folder && e.account == who) {
            e.until = 0;
            generation_.fetch_add(1, std::memory_order_seq_cst);
            return;
        }
    }
}

// The number was closed behind our back and perhaps given to something else: it is not ours to
// close, nor to put a folder under again.
[[gnu::noinline, gnu::cold]] void KeptFolders::abandon(std::string_view folder, const Account& who) {
    std::lock_guard<std::mutex> hold(guard_);
    for (Entry& e : entries_) {
        if (e.folder == folder && e.account == who) {
            e.until = 0;
            e.dir = -1;
            generation_.fetch_add(1, std::memory_order_seq_cst);
            return;
        }
    }
}

// Makes the missing file name in the folder of the copy, under the guard: only while no entry
// changed since the copy was taken at generation seen.
[[gnu::noinline, gnu::cold]] int KeptFolders::makeIn(int dir, const char* name, uint32_t seen) {
    std::lock_guard<std::mutex> hold(guard_);
    if (generation_.load(std::memory_order_seq_cst) != seen) {
        errno = EAGAIN;
        return -1;
    }
    return ::openat(dir, name, kNewFileFlags, 0666);
}

int KeptFolders::open(std::string_view folder, std::string_view fileName, const Account& who, Opened& out) {
    char name[256];
    if (fileName.empty() || fileName.size() >= sizeof name) return kNotKept;
    std::memcpy(name, fileName.data(), fileName.size());
    name[fileName.size()] = '\0';
    // A folder too long for the thread's copy is looked up under the guard each time.
    const bool copyFits = folder.size() <= sizeof t_last.folder;
    LastKept once;
    LastKept& last = copyFits ? t_last : once;
    const int64_t now = nowMs();
    uint32_t seen = generation_.load(std::memory_order_seq_cst);
    if (!copyFits || last.of != this || last.generation != seen || last.until <= now || !(last.account == who) ||
        last.folderSize != folder.size() || std::memcmp(last.folder, folder.data(), last.folderSize) != 0) {
        std::lock_guard<std::mutex> hold(guard_);
        const Entry* found = nullptr;
        for (const Entry& e : entries_) {
            if (e.folder == folder && e.account == who) {
                found = &e;
                break;
            }
        }
        if (!found || found->until <= now || found->dir < 0) return kNotKept;
        seen = generation_.load(std::memory_order_seq_cst);
        last.of = this;
        last.generation = seen;
        last.account = found->account;
        last.dir = found->dir;
        last.device = found->device;
        last.inode = found->inode;
        last.privateToUs = found->privateToUs;
        last.until = found->until;
        last.folderSize = copyFits ? folder.size() : 0;
        if (copyFits) std::memcpy(last.folder, folder.data(), last.folderSize);
    }
    // The proof that the number is still the kept folder's, and what that folder is like now.
    struct stat st {};
    if (::fstat(last.dir, &st) != 0 || st.st_dev != last.device || st.st_ino != last.inode) {
        if (generation_.load(std::memory_order_seq_cst) == seen) abandon(folder, who);
        return kNotKept;
    }
    const FolderFacts facts = factsOf(st);
    if (!folderAllowed(facts, who)) {
        errno = EACCES;
        return -1;
    }
    int fd = -1;
    for (int i = 0; i < kOpenTries; ++i) {
        fd = ::openat(last.dir, name, kLogFileFlags);
        if (fd >= 0 || errno != ENOENT) break;
        fd = makeIn(last.dir, name, seen);
        if (fd >= 0 || errno != EEXIST) break;
    }
    const int error = errno;
    if (generation_.load(std::memory_order_seq_cst) != seen) {
        if (fd >= 0) ::close(fd);
        return kNotKept;
    }
    if (fd >= 0) {
        // Private while its walk found the way there private and the folder itself still is.
        out.privateToUs = last.privateToUs && !facts.othersWrite && trustedOwner(facts.owner, who);
        out.folder = facts;
        return fd;
    }
    // ENOENT: the folder is gone (a missing file was just made for); EBADF, ENOTDIR: the number
    // was closed behind our back and perhaps reused.
    if (error == ENOENT) {
        forget(folder, who);
        return kNotKept;
    }
    if (error == EBADF || error == ENOTDIR) {
        abandon(folder, who);
        return kNotKept;
    }
    errno = error;
    return fd;
}

}  // namespace velq::platform::posix
