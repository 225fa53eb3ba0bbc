// Writing one record line: never past the process's file-size limit, and never onto a line a
// cut-short write left without its end.
#include "platform/posix/posix_private.h"

#include <cerrno>
#include <csignal>
#include <set>
#include <string>
#include <pthread.h>
#include <sys/resource.h>

namespace velq::platform::posix {
namespace {

// ---- The file-size limit ---------------------------------------------------------------------
// A write that starts at or past RLIMIT_FSIZE raises SIGXFSZ, which ends the host unless it
// handles it; one that crosses it is cut short there. So the limit is known and no write begins
// that would cross it; where a limit is in force the write itself runs with SIGXFSZ held back,
// for another writer may have grown the file since its size was read. The limit is read at the
// first write, again at every walk of a kept folder (at most a few seconds apart while records
// are written), every 1024 writes of a thread, at once in a fork child (where hosts set limits),
// and before a file is taken as full: the host may have raised it.
constexpr uint32_t kWritesBetweenReads = 1024;
std::atomic<uint64_t> g_sizeLimit{UINT64_MAX};
std::atomic<uint32_t> g_sizeLimitRead{0};  // bumped to have every thread read it again
thread_local uint32_t t_sizeLimitRead = 0;
thread_local uint32_t t_writesLeft = 0;

void forgetSizeLimit() { g_sizeLimitRead.fetch_add(1, std::memory_order_relaxed); }

[[gnu::noinline, gnu::cold]] uint64_t readSizeLimit() {
    rlimit limit {};
    const uint64_t bytes = ::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY
                               ? UINT64_MAX
                               : static_cast<uint64_t>(limit.rlim_cur);
    g_sizeLimit.store(bytes, std::memory_order_relaxed);
    t_sizeLimitRead = g_sizeLimitRead.load(std::memory_order_relaxed) + 1;
    t_writesLeft = kWritesBetweenReads;
    return bytes;
}

// SIGXFSZ held back on this thread for one write; one the write raised is taken away again
// unless the host itself held the signal back already (then it is the host's to see).
class SizeSignalHeld {
public:
    SizeSignalHeld() {
        sigemptyset(&signal_);
        sigaddset(&signal_, SIGXFSZ);
        held_ = ::pthread_sigmask(SIG_BLOCK, &signal_, &before_) == 0;
    }
    ~SizeSignalHeld() {
        if (!held_ || sigismember(&before_, SIGXFSZ)) return;
        sigset_t pending;
        if (::sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ)) {
            // Taken without a wait, and never the point where the thread is cancelled.
            int cancel = 0;
            ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel);
            const timespec none{0, 0};
            ::sigtimedwait(&signal_, nullptr, &none);
            ::pthread_setcancelstate(cancel, nullptr);
        }
        ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    SizeSignalHeld(const SizeSignalHeld&) = delete;
    SizeSignalHeld& operator=(const SizeSignalHeld&) = delete;

private:
    sigset_t signal_, before_;
    bool held_ = false;
};

// ---- Cut lines -------------------------------------------------------------------------------
// A write cut short (a full disk) leaves a line without its end. The writer that cut it takes its
// bytes back before it lets go of the file, so that whichever writer comes next, of any process,
// starts on a line of its own: the disk was full a moment ago, so nobody else can have written
// after them meanwhile but for the rare writer that space freed just then let in. Then the line
// cannot be taken back, and until this process has written a whole line to that file again each
// of its writes first looks at the file's last byte and ends the cut line. (The file's last byte
// is not looked at before every write: it costs a seek and a read each time, and a write of
// another thread in progress shows a line without its end too, at the sizes a cut leaves. A file
// that ends without a line feed for any other reason is appended to as it is, as the C runtime's
// "a+" does on Windows.)
struct UnfinishedLines {
    std::mutex guard;
    std::set<std::string, std::less<>> paths;
};

// Set while any file is unfinished; read on every write, so it is a plain flag beside the set.
std::atomic<bool> g_anyUnfinished{false};

UnfinishedLines& unfinishedLines() { return processWide<UnfinishedLines>(); }

[[gnu::noinline, gnu::cold]] bool isUnfinished(const char* path) {
    UnfinishedLines& u = unfinishedLines();
    std::lock_guard<std::mutex> hold(u.guard);
    return u.paths.count(std::string_view(path)) != 0;
}

// True when this process cut the last line of the file at path.
bool cutHere(const char* path) { return g_anyUnfinished.load(std::memory_order_relaxed) && isUnfinished(path); }

[[gnu::noinline, gnu::cold]] void markUnfinished(std::string_view path, bool unfinished) {
    UnfinishedLines& u = unfinishedLines();
    std::lock_guard<std::mutex> hold(u.guard);
    if (unfinished) {
        u.paths.emplace(path);
    } else if (auto it = u.paths.find(path); it != u.paths.end()) {
        u.paths.erase(it);
    }
    g_anyUnfinished.store(!u.paths.empty(), std::memory_order_relaxed);
}

// The set's lock is held across fork, so that a child finds it free and the set whole.
void lockUnfinished() { unfinishedLines().guard.lock(); }
void unlockUnfinished() { unfinishedLines().guard.unlock(); }
void unlockUnfinishedInChild() {
    unfinishedLines().guard.unlock();
    forgetSizeLimit();
}
// Made as the library loads, before any thread can be inside its making as the host forks.
const bool g_forkHandlers = (unfinishedLines(), onFork(lockUnfinished, unlockUnfinished, unlockUnfinishedInChild), true);

bool endsInLineFeed(int fd) {
    char last = '\n';
    const off_t size = endOf(fd);
    if (size > 0 && ::pread(fd, &last, 1, size - 1) != 1) last = '\n';
    return last == '\n';
}

// The n bytes a cut-short write just left at the end of fd taken away again, while they are still
// the file's last: true when they were.
[[gnu::noinline, gnu::cold]] bool takeBack(int fd, std::size_t n) {
    const off_t end = ::lseek(fd, 0, SEEK_CUR);  // an append leaves the offset after its bytes
    struct stat st {};
    if (end < static_cast<off_t>(n) || ::fstat(fd, &st) != 0 || st.st_size != end) return false;
    return ::ftruncate(fd, end - static_cast<off_t>(n)) == 0;
}

// One write, never a second for what it left: a write cut short would only be refused again,
// and if it were not, the rest would land after another writer's line.
LineWrite writeOnce(int fd, const char* path, const char* text, std::size_t length, uint64_t limit) {
    ssize_t n;
    while ((n = ::write(fd, text, length)) < 0 && errno == EINTR) {
    }
    if (n >= 0 && static_cast<std::size_t>(n) == length) return LineWrite::Whole;
    const int error = errno;
    bool atLimit = n < 0 && error == EFBIG;
    if (n > 0) {
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        atLimit = limit != UINT64_MAX && end >= 0 && static_cast<uint64_t>(end) >= limit;
        if (!takeBack(fd, static_cast<std::size_t>(n))) markUnfinished(path, true);
    }
    if (atLimit) forgetSizeLimit();
    else if (n >= 0 || error == ENOSPC || error == EDQUOT) noteDiskFull();
    return atLimit ? LineWrite::Full : LineWrite::Failed;
}

}  // namespace

uint64_t fileSizeLimit() {
    if (t_writesLeft != 0 && t_sizeLimitRead == g_sizeLimitRead.load(std::memory_order_relaxed) + 1) {
        --t_writesLeft;
        return g_sizeLimit.load(std::memory_order_relaxed);
    }
    return readSizeLimit();
}

void readFileSizeLimitAgain() { forgetSizeLimit(); }

bool fitsSizeLimit(uint64_t size, std::size_t length) {
    if (size + length <= fileSizeLimit()) return true;
    return size + length <= readSizeLimit();
}

LineWrite writeLine(int fd, const char* path, int64_t size, const char* text, std::size_t length) {
    const uint64_t limit = fileSizeLimit();
    const bool own = cutHere(path);
    if (limit != UINT64_MAX && size < 0) size = endOf(fd);
    if (limit != UINT64_MAX && size < 0) return LineWrite::Failed;
    const bool lacksEnd = own && !endsInLineFeed(fd);
    const std::size_t total = length + (lacksEnd ? 1 : 0);
    if (limit != UINT64_MAX && !fitsSizeLimit(static_cast<uint64_t>(size), total)) return LineWrite::Full;
    std::string mended;
    if (lacksEnd) {
        mended.reserve(total);
        mended += '\n';
        mended.append(text, length);
        text = mended.data();
        length = mended.size();
    }
    LineWrite result;
    if (limit == UINT64_MAX) {
        result = writeOnce(fd, path, text, length, limit);
    } else {
        const SizeSignalHeld held;
        result = writeOnce(fd, path, text, length, limit);
    }
    if (result == LineWrite::Whole && own) markUnfinished(path, false);
    return result;
}

}  // namespace velq::platform::posix
