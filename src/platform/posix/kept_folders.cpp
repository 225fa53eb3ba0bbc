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
// its folder under the same number (dup3). The host may still close it and open something else
// under it, so each use first proves that the number still holds the very open the library made.
// The proof is the position the library gave that open (a folder opened for reading takes any
// position, and keeps it while nobody reads it): one seek asks for it, half the cost of asking
// the number for its device and inode, which is the proof where a folder takes no position or
// cannot be opened for reading. A number whose proof fails is walked again and given up, not
// closed: it is the host's now. A record that finds the entries changed during its open closes
// what it opened and walks instead, and a missing file is made only under the guard, never in a
// folder another entry holds by then.
namespace {
constexpr std::size_t kKeptFolders = 16;
constexpr int64_t kKeptForMs = 5000;

// Each thread's copy of the entry it used last, so that a record to the same folder as the one
// before takes no lock: valid while no entry of its KeptFolders has been kept or forgotten since.
// Plain bytes, so that threads leave nothing to destroy.
struct LastKept {
    const KeptFolders* of;
    uint32_t generation;
    WriteAs account;
    int dir;
    off_t mark;
    dev_t device;
    ino_t inode;
    bool privateToUs;
    FolderFacts facts;
    int64_t until;
    std::size_t folderSize;
    char folder[256];
};
thread_local LastKept t_last;

// Positions far past any a listing of a small folder gives, below the largest a folder of 32-bit
// hashes takes; each kept open gets its own.
constexpr off_t kFirstMark = off_t(1) << 20, kMarks = (off_t(1) << 31) - kFirstMark;
std::atomic<uint32_t> g_marks{0};

// The folder dir opened again for reading, carrying a position of its own, and that position;
// else a copy of dir and 0.
int markedOpen(int dir, off_t& mark) {
    const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        const uint32_t n = g_marks.fetch_add(1, std::memory_order_relaxed) * 2654435761u ^
                           static_cast<uint32_t>(::getpid()) * 40503u;
        mark = kFirstMark + static_cast<off_t>(n % static_cast<uint64_t>(kMarks));
        if (::lseek(fd, mark, SEEK_SET) == mark) return fd;
        ::close(fd);
    }
    mark = 0;
    return ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
}

// True while the number dir still holds the open kept with mark, device and inode.
bool proven(int dir, off_t mark, dev_t device, ino_t inode) {
    if (mark != 0) return ::lseek(dir, 0, SEEK_CUR) == mark;
    struct stat st {};
    return ::fstat(dir, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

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
    static ground::NoDestructor<KeptFolders> kept;  // threads may still log while the process exits
    static const bool forkHandlers = (onFork(beforeFork, afterForkInParent, afterForkInChild), true);
    (void)forkHandlers;
    return *kept;
}

namespace {
// Made as the library loads, before any thread of the host can be inside its making as the host
// forks: a child would wait for that thread forever.
const bool g_keptFoldersMade = (keptFolders(), true);
}  // namespace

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

[[gnu::noinline, gnu::cold]] void KeptFolders::keep(std::string_view folder, WriteAs who,
                                                    const Reached& reached, int dir) {
    struct stat st {};
    if (::fstat(dir, &st) != 0) return;
    readFileSizeLimitAgain();  // a walk is a few seconds apart at most: the limit is read as often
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
    off_t mark = 0;
    const int held = markedOpen(dir, mark);
    if (e->dir >= 0 && proven(e->dir, e->mark, e->device, e->inode)) {
        if (held < 0 || ::dup3(held, e->dir, O_CLOEXEC) < 0) e->dir = -1;
        if (held >= 0) ::close(held);
    } else {
        e->dir = held;
    }
    e->folder.assign(folder);
    e->account = who;
    e->mark = mark;
    e->device = st.st_dev;
    e->inode = st.st_ino;
    e->privateToUs = reached.privateToUs;
    e->facts = reached.last;
    e->until = e->dir >= 0 ? nowMs() + kKeptForMs : 0;
}

[[gnu::noinline, gnu::cold]] void KeptFolders::forget(std::string_view folder, WriteAs who) {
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
[[gnu::noinline, gnu::cold]] void KeptFolders::abandon(std::string_view folder, WriteAs who) {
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

int KeptFolders::open(std::string_view folder, std::string_view fileName, WriteAs who, Opened& out) {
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
        last.mark = found->mark;
        last.device = found->device;
        last.inode = found->inode;
        last.privateToUs = found->privateToUs;
        last.facts = found->facts;
        last.until = found->until;
        last.folderSize = copyFits ? folder.size() : 0;
        if (copyFits) std::memcpy(last.folder, folder.data(), last.folderSize);
    }
    if (!proven(last.dir, last.mark, last.device, last.inode)) {
        if (generation_.load(std::memory_order_seq_cst) == seen) abandon(folder, who);
        return kNotKept;
    }
    const FolderFacts& facts = last.facts;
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
        out.privateToUs = last.privateToUs;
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
