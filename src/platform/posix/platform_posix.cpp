// POSIX half of the platform layer.
#include "platform/platform.h"
#include "platform/posix/ini_reader.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace velq::platform {

const char kPathSeparator = '/';

// ---- Identity ------------------------------------------------------------------------------------

namespace {
// getpid and gettid are real system calls here: cache them, and forget them in a fork child.
uint32_t g_pid = 0;
thread_local uint32_t t_tid = 0;

void forgetIdentity() {
    g_pid = 0;
    t_tid = 0;
}
const bool g_atforkRegistered = (pthread_atfork(nullptr, nullptr, forgetIdentity), true);
}  // namespace

uint32_t processId() {
    uint32_t pid = __atomic_load_n(&g_pid, __ATOMIC_RELAXED);
    if (pid == 0) {
        pid = static_cast<uint32_t>(getpid());
        __atomic_store_n(&g_pid, pid, __ATOMIC_RELAXED);
    }
    return pid;
}

uint32_t threadId() {
    if (t_tid == 0) t_tid = static_cast<uint32_t>(syscall(SYS_gettid));
    return t_tid;
}

std::string executablePath() {
    // Read once, as the Windows loader fixes a module's file name when it loads it.
    static const std::string path = [] {
        char buf[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }();
    return path;
}

// Out of line: rare, and kept out of the flattened record path.
[[gnu::noinline]] std::optional<std::string> formatText(const char* format, va_list args) {
    // One pass into a growing buffer: glibc's measuring run crawls through long arguments.
    char* text = nullptr;
    va_list copy;
    va_copy(copy, args);
    int n = ::vasprintf(&text, format, copy);
    va_end(copy);
    if (n < 0) return std::nullopt;
    std::string out(text, static_cast<std::size_t>(n));
    std::free(text);
    return out;
}

// ---- Configuration file ------------------------------------------------------------------------

namespace {
// The decoded text of a configuration file, kept while the file's identity, size and time of
// change stay the same: the profile functions on Windows keep theirs too.
struct CachedFile {
    std::mutex guard;
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec changed {};
    std::shared_ptr<const std::string> text;
};

CachedFile& cachedFile() {
    static CachedFile* cache = new CachedFile;  // never destroyed: writers may outlive exit
    return *cache;
}

// A time of change the file system may still repeat for a later change is not trusted: its clock
// ticks coarsely, so only files left alone for two seconds are kept.
bool settled(const timespec& changed) {
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec - changed.tv_sec > 2;
}

// The file's decoded text, or nothing when it cannot be read (a folder at the path included).
std::shared_ptr<const std::string> readWholeFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return nullptr;
    CachedFile& cache = cachedFile();
    {
        std::lock_guard<std::mutex> hold(cache.guard);
        if (cache.text && settled(st.st_mtim) && cache.path == path && cache.device == st.st_dev && cache.inode == st.st_ino &&
            cache.size == st.st_size && cache.changed.tv_sec == st.st_mtim.tv_sec &&
            cache.changed.tv_nsec == st.st_mtim.tv_nsec)
            return cache.text;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::string bytes;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        bytes.reserve(static_cast<std::size_t>(st.st_size));
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            bytes.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    auto text = std::make_shared<const std::string>(ini::decodeFile(std::move(bytes)));
    if (S_ISREG(st.st_mode) && settled(st.st_mtim)) {
        std::lock_guard<std::mutex> hold(cache.guard);
        cache.path = path;
        cache.device = st.st_dev;
        cache.inode = st.st_ino;
        cache.size = st.st_size;
        cache.changed = st.st_mtim;
        cache.text = text;
    }
    return text;
}

}  // namespace

std::string readIniString(const std::string& file, const char* section, const char* key,
                          const char* fallback) {
    return std::move(readIniStrings(file, {{section, key, fallback}})[0]);
}

std::vector<std::string> readIniStrings(const std::string& file, std::initializer_list<IniLookup> lookups) {
    auto text = readWholeFile(file);
    std::vector<std::string> values;
    values.reserve(lookups.size());
    for (const IniLookup& l : lookups) {
        auto value = text ? ini::lookup(*text, l.section ? l.section : "", l.key ? l.key : "") : std::nullopt;
        values.push_back(value ? std::move(*value) : std::string(l.fallback));
    }
    return values;
}

uint32_t readIniUnsigned(const std::string& file, const char* section, const char* key,
                         uint32_t fallback) {
    const std::string value = readIniString(file, section, key, "");  // absent or empty: the fallback
    return value.empty() ? fallback : ini::toUnsigned(value);
}

bool sameWord(const std::string& text, const char* word) { return ini::sameWord(text, word); }

// ---- Files ---------------------------------------------------------------------------------------

namespace {
bool isFolder(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void makeFolder(std::string& prefix) {
    if (::mkdir(prefix.c_str(), 0777) == 0 || errno != ENOENT) return;
    // A parent is missing: make the chain from the top.
    for (std::size_t i = 1; i < prefix.size(); ++i) {
        if (prefix[i] != '/') continue;
        prefix[i] = '\0';
        ::mkdir(prefix.c_str(), 0777);
        prefix[i] = '/';
    }
    ::mkdir(prefix.c_str(), 0777);
}

bool syncFolderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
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
bool copyThenUnlink(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st {};
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return false;
    }
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (writeAll(out, buf, static_cast<std::size_t>(n)) != static_cast<std::size_t>(n)) {
            ok = false;
            break;
        }
    }
    ok = ok && ::fsync(out) == 0;
    ok = (::close(out) == 0) && ok;
    ::close(in);
    ok = ok && syncFolderOf(to);
    if (!ok) {
        ::unlink(to.c_str());
        return false;
    }
    ::unlink(from.c_str());
    return true;
}
}  // namespace

// Out of line: rare, and kept out of the flattened record path.
[[gnu::noinline]] void makeFolderPath(const std::string& path) {
    std::size_t last = path.rfind('/');
    if (last == std::string::npos || last == 0) return;
    std::string prefix = path.substr(0, last);
    if (!isFolder(prefix.c_str())) makeFolder(prefix);
}

bool pathExists(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

uint32_t fileSize(const std::string& path) {
    if (path.empty()) return 0;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
    return static_cast<uint32_t>(st.st_size);
}

bool moveWithoutReplacing(const std::string& from, const std::string& to) {
    // A rename within one file system is one journalled step, as on Windows, where only a move
    // done as a copy is flushed before the call returns.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    switch (errno) {
        case EINVAL:
        case ENOSYS:  // file system without RENAME_NOREPLACE: link refuses an existing name too
            if (::link(from.c_str(), to.c_str()) != 0) return false;
            ::unlink(from.c_str());
            return true;
        case EXDEV:
            return copyThenUnlink(from, to);
        default:
            return false;
    }
}

namespace {
// A write cut short (a full disk) leaves a line without its end. Until a whole line has been
// written to that file again, each write to it first looks at its last byte, so that the next
// line starts on a line of its own instead of being glued to the broken one.
struct UnfinishedLines {
    std::mutex guard;
    std::set<std::string, std::less<>> paths;
};

// Set while any file is unfinished; read on every write, so it is a plain flag beside the set.
std::atomic<bool> g_anyUnfinished{false};

UnfinishedLines& unfinishedLines() {
    static UnfinishedLines* lines = new UnfinishedLines;  // never destroyed: writers may outlive exit
    return *lines;
}

[[gnu::noinline, gnu::cold]] bool isUnfinished(const char* path) {
    UnfinishedLines& u = unfinishedLines();
    std::lock_guard<std::mutex> hold(u.guard);
    return u.paths.count(std::string_view(path)) != 0;
}

bool mayBeUnfinished(const char* path) {
    return g_anyUnfinished.load(std::memory_order_relaxed) && isUnfinished(path);
}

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

// The size of an open file. Seeking to its end is far cheaper than fstat here, which takes a
// path lookup of "" on this C library; the offset does not matter to appends or pread.
off_t endOf(int fd) { return ::lseek(fd, 0, SEEK_END); }

bool endsInLineFeed(int fd) {
    char last = '\n';
    off_t size = endOf(fd);
    if (size > 0) ::pread(fd, &last, 1, size - 1);
    return last == '\n';
}

// What a refused open means to the caller.
[[gnu::noinline, gnu::cold]] OpenResult openFailure(int error) {
    if (error == EACCES || error == EPERM || error == EISDIR) return OpenResult::AccessDenied;
    return error == ENOENT ? OpenResult::Missing : OpenResult::Failed;
}
}  // namespace

LogFile::LogFile(const char* path, WriteMode mode) : path_(path ? path : "") { open(mode); }

LogFile::~LogFile() { close(); }

void LogFile::open(WriteMode mode) {
    mode_ = mode;
    // Read and write, as the C runtime's "a+" and "w+" open.
    int flags = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | (mode == WriteMode::Truncate ? O_TRUNC : 0);
    int fd = !*path_ ? -1 : ::open(path_, flags, 0666);
    handle_ = fd;
    result_ = fd >= 0 ? OpenResult::Opened : !*path_ ? OpenResult::Failed : openFailure(errno);
}

void LogFile::reopen(WriteMode mode) {
    close();
    open(mode);
}

void LogFile::close() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
    result_ = OpenResult::Failed;
}

uint32_t LogFile::size() const {
    off_t size = handle_ < 0 ? -1 : endOf(static_cast<int>(handle_));
    return size < 0 ? 0 : static_cast<uint32_t>(size);
}

namespace {
// The write that follows a cut-short line: a line feed goes first when the file lacks it.
[[gnu::noinline, gnu::cold]] void writeAfterUnfinished(int fd, const char* path, const char* text,
                                                        std::size_t length) {
    std::string mended;
    if (!endsInLineFeed(fd)) {
        mended.reserve(length + 1);
        mended += '\n';
        mended.append(text, length);
        text = mended.data();
        length = mended.size();
    }
    // A whole line ends the mend, a part of one leaves the file unfinished, nothing changes nothing.
    const std::size_t done = writeAll(fd, text, length);
    if (done == length || done > 0) markUnfinished(path, done != length);
}
}  // namespace

void LogFile::write(const char* text, std::size_t length) {
    if (handle_ < 0) return;
    const int fd = static_cast<int>(handle_);
    if (mayBeUnfinished(path_)) return writeAfterUnfinished(fd, path_, text, length);
    const std::size_t done = writeAll(fd, text, length);
    if (done > 0 && done != length) markUnfinished(path_, true);
}

const bool kCaseBlindNames = false;

bool visitFolder(const std::string& folder, const std::function<void(std::string_view)>& visit) {
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return false;
    while (dirent* entry = ::readdir(dir)) visit(entry->d_name);
    ::closedir(dir);
    return true;
}

// ---- System-wide named lock ----------------------------------------------------------------------

namespace {
constexpr uint32_t kLockMagic = 0x56514C4B;      // "VQLK": the mutex in this segment is initialised
constexpr uint32_t kSettingUpMagic = 0x56515355;  // "VQSU": one of us began to initialise it

struct SharedLock {
    uint32_t magic;
    uint32_t settingUp;
    pthread_mutex_t mutex;
};

// A shared-memory name holds one leading '/' and no other; escape so distinct names stay distinct.
std::string sharedMemoryName(const std::string& name) {
    std::string out = "/";
    for (char c : name) {
        if (c == '/' || c == '%' || c == '\0') {
            char esc[4];
            std::snprintf(esc, sizeof esc, "%%%02X", static_cast<unsigned char>(c));
            out += esc;
        } else {
            out += c;
        }
    }
    return out;
}

// The System V key of a lock name (FNV-1a), never IPC_PRIVATE.
key_t segmentKey(const std::string& name) {
    uint32_t hash = 2166136261u;
    for (unsigned char c : std::string("velqlog lock\n") + name) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash == static_cast<uint32_t>(IPC_PRIVATE) ? 1 : static_cast<key_t>(hash);
}

timespec deadlineAfter(clockid_t clock, uint32_t ms) {
    timespec ts {};
    clock_gettime(clock, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The creator may die half-way: whoever holds the file lock makes the segment whole.
bool lockFileWithin(int fd, uint32_t ms) {
    timespec deadline = deadlineAfter(CLOCK_MONOTONIC, ms);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (!before(now, deadline)) return false;
        timespec pause {0, 200000};
        nanosleep(&pause, nullptr);
    }
}

bool initialiseMutex(pthread_mutex_t* m) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutex_init(m, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

bool allZero(const SharedLock* shared) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(shared);
    for (std::size_t i = 0; i < sizeof *shared; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// Attaches the segment of key, making and initialising it when this is the first use. Called
// under the file lock. A segment of another size or with other contents belongs to another
// program that happened on the same key: it is left alone, and there is no lock.
SharedLock* attachSegment(key_t key) {
    int id = ::shmget(key, sizeof(SharedLock), IPC_CREAT | 0666);
    shmid_ds info {};
    if (id < 0 || ::shmctl(id, IPC_STAT, &info) != 0 || info.shm_segsz != sizeof(SharedLock)) return nullptr;
    void* mapped = ::shmat(id, nullptr, 0);
    if (mapped == reinterpret_cast<void*>(-1)) return nullptr;
    auto* shared = static_cast<SharedLock*>(mapped);
    bool ready = __atomic_load_n(&shared->magic, __ATOMIC_ACQUIRE) == kLockMagic;
    if (!ready && (shared->settingUp == kSettingUpMagic || allZero(shared))) {
        shared->settingUp = kSettingUpMagic;
        if (initialiseMutex(&shared->mutex)) {
            __atomic_store_n(&shared->magic, kLockMagic, __ATOMIC_RELEASE);
            ready = true;
        }
    }
    if (ready) return shared;
    ::shmdt(mapped);
    return nullptr;
}
}  // namespace

// The mutex lives in a System V segment: every account may use it, but none can shrink it under
// a waiting thread (a shrunk file mapping raises SIGBUS) or unmap it from another process.
class NamedLock {
public:
    explicit NamedLock(SharedLock* shared) : shared_(shared) {}
    ~NamedLock() { ::shmdt(shared_); }
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    pthread_mutex_t* mutex() const { return &shared_->mutex; }

private:
    SharedLock* shared_;
};

std::shared_ptr<NamedLock> openNamedLock(const std::string& name) {
    std::string shmName = sharedMemoryName(name);
    if (shmName.size() > 256) return nullptr;

    // The named object is never mapped: its file lock keeps the setting up of the segment whole.
    int fd = shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ::fchmod(fd, 0666);  // the umask must not keep other accounts out
    } else if (errno == EEXIST) {
        fd = shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC, 0);
    }
    if (fd < 0) return nullptr;
    SharedLock* shared = lockFileWithin(fd, 20) ? attachSegment(segmentKey(name)) : nullptr;
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return shared ? std::make_shared<NamedLock>(shared) : nullptr;
}

namespace {
WaitResult lockResult(pthread_mutex_t* m, int code) {
    switch (code) {
        case 0:
            return WaitResult::Acquired;
        case EOWNERDEAD:
            // The owner died holding it: we own it now, and it stays usable for everybody.
            pthread_mutex_consistent(m);
            return WaitResult::Abandoned;
        case ETIMEDOUT:
            return WaitResult::TimedOut;
        default:
            return WaitResult::Failed;
    }
}

void relaxCpu() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// A record holds the lock for a few microseconds: a waiter that tries again for about as long
// usually gets it without going to sleep and being woken, as glibc's adaptive mutexes do. Trying
// for longer passes turns faster among many writers, but the tries then win over the writers
// already asleep, which time out three times as often.
constexpr int kSpinTries = 100;
}  // namespace

WaitResult waitFor(NamedLock& lock, uint32_t timeoutMs) {
    pthread_mutex_t* m = lock.mutex();
    int code = pthread_mutex_trylock(m);
    if (code != EBUSY) return lockResult(m, code);
    // Taken: the time allowed counts from here, the tries before sleeping included.
    const timespec deadline = deadlineAfter(CLOCK_MONOTONIC, timeoutMs);
    for (int i = 0; timeoutMs > 0 && i < kSpinTries; ++i) {
        relaxCpu();
        code = pthread_mutex_trylock(m);
        if (code != EBUSY) return lockResult(m, code);
    }
    return lockResult(m, pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline));
}

void release(NamedLock& lock) {
    pthread_mutex_unlock(lock.mutex());  // EPERM for a non-owner
}

// ---- Broker service (D-Bus) ----------------------------------------------------------------------

namespace {
constexpr uint64_t kBrokerCallTimeoutUsec = 2000000;

// D-Bus strings must be UTF-8: bytes that do not form UTF-8 are taken as Latin-1.
std::string toUtf8(const char* text) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        unsigned char c = *p;
        int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
        bool valid = extra >= 0;
        for (int i = 1; valid && i <= extra; ++i) valid = (p[i] & 0xC0) == 0x80;
        if (valid && extra > 0) {
            uint32_t cp = c & (0x3F >> extra);
            for (int i = 1; i <= extra; ++i) cp = (cp << 6) | (p[i] & 0x3F);
            static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
            valid = cp >= kMin[extra] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp < 0xE000);
        }
        if (valid) {
            out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(extra + 1));
            p += extra + 1;
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
            ++p;
        }
    }
    return out;
}
}  // namespace

BrokerConnection::BrokerConnection(const BrokerAddress& address) : address_(address) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) >= 0) handle_ = bus;
}

BrokerConnection::~BrokerConnection() {
    if (handle_) sd_bus_flush_close_unref(static_cast<sd_bus*>(handle_));
}

void BrokerConnection::call(const char* method, std::initializer_list<const char*> args) {
    auto* bus = static_cast<sd_bus*>(handle_);
    if (!bus) return;
    sd_bus_message* message = nullptr;
    if (sd_bus_message_new_method_call(bus, &message, address_.busName, address_.objectPath,
                                       address_.interfaceName, method) < 0)
        return;
    bool built = true;
    for (const char* arg : args) {
        std::string utf8 = toUtf8(arg ? arg : "");
        built = built && sd_bus_message_append_basic(message, 's', utf8.c_str()) >= 0;
    }
    if (built) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        sd_bus_call(bus, message, kBrokerCallTimeoutUsec, &error, &reply);
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    }
    sd_bus_message_unref(message);
}

}  // namespace velq::platform
