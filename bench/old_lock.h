// A model of the lock the POSIX build used before, for side-by-side benchmarks only: a robust,
// recursive, process-shared pthread mutex in a System V segment of mode 0666, set up under an
// flock of a shm_open'd object. Any account can write the mutex's robust-list pointers and crash
// (or make write through them) the owner, which is why the library no longer uses it. Copied
// from the library as it was; only the names differ, and the key salt, so that it never meets a
// real lock.
#pragma once

#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/platform.h"

namespace oldlock {

using velq::platform::WaitResult;


struct SharedLock {
    uint32_t magic;
    uint32_t settingUp;
    pthread_mutex_t mutex;
};

namespace {
constexpr uint32_t kLockMagic = 0x56514C4B;      // "VQLK": the mutex in this segment is initialised
constexpr uint32_t kSettingUpMagic = 0x56515355;  // "VQSU": one of us began to initialise it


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
    for (unsigned char c : std::string("velqlog old lock model\n") + name) {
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
class OldLock {
public:
    explicit OldLock(SharedLock* shared) : shared_(shared) {}
    ~OldLock() { ::shmdt(shared_); }
    OldLock(const OldLock&) = delete;
    OldLock& operator=(const OldLock&) = delete;

    pthread_mutex_t* mutex() const { return &shared_->mutex; }

private:
    SharedLock* shared_;
};

inline std::shared_ptr<OldLock> openOldLock(const std::string& name) {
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
    return shared ? std::make_shared<OldLock>(shared) : nullptr;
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

inline WaitResult waitFor(OldLock& lock, uint32_t timeoutMs) {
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

inline void release(OldLock& lock) {
    pthread_mutex_unlock(lock.mutex());  // EPERM for a non-owner
}

}  // namespace oldlock
