// Another account against the system-wide lock: whatever it writes into the lock's shared memory,
// holds, squats on or shrinks, a writer of this account waits at most its time, never crashes, and
// keeps every record; an owner that is gone is taken over, also when its thread id was reused or
// belongs to another pid namespace.
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "record/log_fmt.h"
#include "test_support.h"

namespace {

using support::kSep;
using velq::platform::WaitResult;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;


using Segment = support::SharedSegment;

// The System V segments this process made, by id.
std::map<long long, Segment> ownSegments() {
    std::map<long long, Segment> out;
    for (const Segment& segment : support::segmentsMadeBy(getpid())) out[segment.id] = segment;
    return out;
}

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool owns(WaitResult r) { return r == WaitResult::Acquired || r == WaitResult::Abandoned; }

// A forked child running body, as uid/gid 65534 when asNobody; its exit code is body's. Killed
// and reaped when dropped.
class Forked {
public:
    template <typename Body>
    Forked(bool asNobody, Body body) {
        pid_ = fork();
        if (pid_ == 0) {
            if (asNobody) support::becomeUnprivileged();
            _exit(body());
        }
    }
    ~Forked() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    Forked(const Forked&) = delete;
    Forked& operator=(const Forked&) = delete;
    int wait() {
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void kill() { ::kill(pid_, SIGKILL); }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
};

// Waits until the child says it is ready over a pipe (it writes one byte).
struct ReadyPipe {
    ReadyPipe() { EXPECT_EQ(pipe(fds), 0); }
    ~ReadyPipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void signal() const {
        char c = 1;
        (void)!::write(fds[1], &c, 1);
    }
    bool await() const {
        char c = 0;
        return ::read(fds[0], &c, 1) == 1;
    }
    int fds[2] = {-1, -1};
};

class HostileLockTest : public support::LoggerFixture {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run a second account";
        app = "Hostile" + std::to_string(getpid()) + "x" + std::to_string(Clock::now().time_since_epoch().count() % 1000000);
        writeConfig("[PublicConfig]\nLogPath=" + tmp.folder() + "logs\nLogFileMaxSize=2147483647\n[" + app +
                    "]\nDirName=app\nLogLevel=trace\n");
        // Both accounts append to one file in one folder.
        fs::create_directories(logFolder());
        for (const fs::path& p : {tmp.path(), tmp.path() / "logs", fs::path(logFolder())}) ::chmod(p.c_str(), 0777);
        std::ofstream(logFolder() + "demo.log").close();
        ::chmod((logFolder() + "demo.log").c_str(), 0666);

        auto before = ownSegments();
        velq::initialise(state, app.c_str());
        ASSERT_TRUE(state.core.lockHandle);
        for (const auto& [id, segment] : ownSegments())
            if (!before.count(id)) lockSegment = segment;
        ASSERT_GE(lockSegment.id, 0) << "no segment made for the lock";
    }
    void TearDown() override {
        // A segment squatted on or left behind must not outlive the test or meet another one.
        if (app.empty()) return;
        if (lockSegment.id >= 0) shmctl(static_cast<int>(lockSegment.id), IPC_RMID, nullptr);
        ::shm_unlink(("/" + lockName()).c_str());
    }

    std::string logFolder() const { return tmp.folder() + "logs" + kSep + "app" + kSep; }
    std::string lockName() const { return velq::processLockName(app); }
    void record(const std::string& id) { velq::logFmt(state, {"demo", "main.cpp", 1, "Fn", 1, 0}, "id %s", id.c_str()); }
    // A child's own lock handle, opened as its account.
    void reopenLock() {
        velq::terminate(state);
        velq::initialise(state, app.c_str());
    }

    // How often each id was logged.
    std::map<std::string, int> logged() {
        std::map<std::string, int> seen;
        const std::regex line(R"(.*\[Fn\] \[id ([A-Za-z0-9-]+)\])");
        for (const auto& text : support::readLines(logFolder() + "demo.log")) {
            std::smatch m;
            if (std::regex_match(text, m, line)) ++seen[m[1]];
            else ADD_FAILURE() << "torn line: " << text;
        }
        return seen;
    }

    std::string app;
    Segment lockSegment {-1, -1, -1};
};

// Random bytes, and values the lock word really held (the owners of a moment ago), written over
// the whole segment in a loop, while the name object is shrunk and grown under it.
int scribble(int segmentId, const std::string& shmName) {
    void* mapped = shmat(segmentId, nullptr, 0);
    if (mapped == reinterpret_cast<void*>(-1)) return 10;
    auto* words = static_cast<volatile uint64_t*>(mapped);
    const std::size_t count = 64 / sizeof(uint64_t);
    std::mt19937_64 random(static_cast<uint64_t>(getpid()));
    uint64_t seen[8] = {};
    for (uint64_t round = 0;; ++round) {
        seen[round % 8] = words[0];
        const std::size_t at = random() % count;
        switch (random() % 4) {
            case 0: words[at] = random(); break;
            case 1: words[0] = seen[random() % 8]; break;                 // a stale or live owner
            case 2: words[0] = random() & 0xFFFFFFFF; break;              // anything in the futex half
            case 3: words[0] = seen[random() % 8] ^ (1ull << (random() % 64)); break;  // near an owner
        }
        if (round % 4096 == 0) {
            int fd = shm_open(shmName.c_str(), O_RDWR, 0);
            if (fd >= 0) {
                (void)!ftruncate(fd, round % 8192 ? 0 : 4096);
                ::close(fd);
            }
        }
        if (round % 64 == 0) sched_yield();
    }
}

TEST_F(HostileLockTest, ScribbledLockCostsAtMostAWaitAndWorksAgainAfterwards) {
    constexpr int kRecords = 60;
    Forked scribbler(true, [&] { return scribble(static_cast<int>(lockSegment.id), "/" + lockName()); });
    // Writers of both accounts, as processes with their own handles and as threads of this one.
    auto writer = [&](const std::string& who) {
        reopenLock();
        if (!state.core.lockHandle) return 20;
        for (int i = 0; i < kRecords; ++i) {
            auto start = Clock::now();
            auto r = velq::platform::waitFor(*state.core.lockHandle, 20);
            if (owns(r)) velq::platform::release(*state.core.lockHandle);
            record(who + "-" + std::to_string(i));
            if (msSince(start) >= 1000) return 21;
        }
        return 0;
    };
    std::vector<std::unique_ptr<Forked>> processes;
    for (int p = 0; p < 4; ++p)
        processes.push_back(std::make_unique<Forked>(p % 2 == 1, [&, p] { return writer("p" + std::to_string(p)); }));
    std::atomic<long long> slowest{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRecords; ++i) {
                auto start = Clock::now();
                record("t" + std::to_string(t) + "-" + std::to_string(i));
                long long ms = msSince(start);
                if (ms > slowest) slowest = ms;
            }
        });
    for (auto& t : threads) t.join();
    for (auto& p : processes) EXPECT_EQ(p->wait(), 0) << "a writer crashed, lost its lock or waited 1 s";
    EXPECT_LT(slowest.load(), 1000);

    scribbler.kill();
    EXPECT_EQ(scribbler.wait(), 128 + SIGKILL) << "the scribbler stopped by itself";
    // Whatever the last scribble left, a writer gets the lock again within a few of its waits.
    auto& lock = *state.core.lockHandle;
    auto start = Clock::now();
    WaitResult r = WaitResult::TimedOut;
    while (!owns(r) && msSince(start) < 3000) r = velq::platform::waitFor(lock, 20);
    ASSERT_TRUE(owns(r)) << "the lock stayed unusable after the scribbler stopped";
    velq::platform::release(lock);
    Forked other(true, [&] {
        auto own = velq::platform::openNamedLock(lockName());
        if (!own) return 30;
        auto result = velq::platform::waitFor(*own, 20);
        velq::platform::release(*own);
        return result == WaitResult::Acquired ? 0 : 31;
    });
    EXPECT_EQ(other.wait(), 0) << "another account found the lock still taken";
    EXPECT_EQ(velq::platform::waitFor(lock, 20), WaitResult::Acquired);
    velq::platform::release(lock);

    auto seen = logged();
    std::vector<std::string> writers{"p0", "p1", "p2", "p3", "t0", "t1"};
    for (const auto& w : writers)
        for (int i = 0; i < kRecords; ++i)
            EXPECT_EQ(seen[w + "-" + std::to_string(i)], 1) << w << "-" << i;
}

// A live holder is never robbed, whoever it is: each wait of another account times out and the
// record is written without the lock. Once the holder is killed, its lock is taken over.
struct HoldCase {
    const char* name;
    bool holderIsNobody;
};
void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class HeldByAnotherAccount : public HostileLockTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(HeldByAnotherAccount, EachWaitTimesOutUntilTheHolderDiesThenItIsTakenOver) {
    const bool writerIsNobody = !GetParam().holderIsNobody;
    ReadyPipe ready;
    Forked holder(GetParam().holderIsNobody, [&] {
        reopenLock();
        if (!state.core.lockHandle || !owns(velq::platform::waitFor(*state.core.lockHandle, 1000))) return 40;
        ready.signal();
        for (;;) pause();
    });
    ASSERT_TRUE(ready.await());
    Forked writer(writerIsNobody, [&] {
        reopenLock();
        if (!state.core.lockHandle) return 50;
        for (int i = 0; i < 3; ++i) {
            auto start = Clock::now();
            if (velq::platform::waitFor(*state.core.lockHandle, 20) != WaitResult::TimedOut) return 51;
            long long ms = msSince(start);
            if (ms < 15 || ms >= 1000) return 52;
            velq::platform::release(*state.core.lockHandle);  // not its own: harmless
            record("held-" + std::to_string(i));
        }
        return 0;
    });
    EXPECT_EQ(writer.wait(), 0) << "a wait did not time out after about 20 ms";
    // Not reaped until the heir is done: a dead owner's process may linger as a zombie.
    holder.kill();
    Forked heir(writerIsNobody, [&] {
        reopenLock();
        if (!state.core.lockHandle || velq::platform::waitFor(*state.core.lockHandle, 20) != WaitResult::Abandoned) return 60;
        velq::platform::release(*state.core.lockHandle);
        return velq::platform::waitFor(*state.core.lockHandle, 20) == WaitResult::Acquired ? 0 : 61;
    });
    EXPECT_EQ(heir.wait(), 0) << "the dead holder's lock was not taken over";
    EXPECT_EQ(holder.wait(), 128 + SIGKILL);
    auto seen = logged();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(seen["held-" + std::to_string(i)], 1) << i;
}

INSTANTIATE_TEST_SUITE_P(Accounts, HeldByAnotherAccount,
                         ::testing::Values(HoldCase{"nobody_holds_root_waits", true},
                                           HoldCase{"root_holds_nobody_waits", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A thread that ended holding the lock leaves its id in the word: the next writer, of another
// account, takes it over at once, and every later wait finds it free.
TEST_F(HostileLockTest, LockOfAnEndedThreadIsTakenOverOnceThenFree) {
    std::thread([&] { ASSERT_EQ(velq::platform::waitFor(*state.core.lockHandle, 20), WaitResult::Acquired); }).join();
    Forked writer(true, [&] {
        reopenLock();
        if (!state.core.lockHandle) return 70;
        if (velq::platform::waitFor(*state.core.lockHandle, 20) != WaitResult::Abandoned) return 71;
        velq::platform::release(*state.core.lockHandle);
        for (int i = 0; i < 20; ++i) {
            if (velq::platform::waitFor(*state.core.lockHandle, 20) != WaitResult::Acquired) return 72;
            velq::platform::release(*state.core.lockHandle);
        }
        return 0;
    });
    EXPECT_EQ(writer.wait(), 0);
    EXPECT_EQ(velq::platform::waitFor(*state.core.lockHandle, 20), WaitResult::Acquired) << "taken over twice";
    velq::platform::release(*state.core.lockHandle);
}

// Other accounts' processes that keep writing the word with their own live thread ids and a
// start time that is not theirs, so that it names another owner at every moment, none of them
// the owner: each record still returns within about its wait, does not spin a CPU meanwhile, and
// is written.
TEST_F(HostileLockTest, WordRewrittenWithLiveThreadIdsCostsEachRecordAtMostItsWait) {
    // What this process's owners write above the thread id (its namespaces' tag), copied by the
    // attackers, who could read it there too.
    ASSERT_EQ(velq::platform::waitFor(*state.core.lockHandle, 20), WaitResult::Acquired);
    void* view = shmat(static_cast<int>(lockSegment.id), nullptr, SHM_RDONLY);
    ASSERT_NE(view, reinterpret_cast<void*>(-1));
    const uint64_t tagBits = *static_cast<volatile uint64_t*>(view) & 0x7FC00000u;
    shmdt(view);
    velq::platform::release(*state.core.lockHandle);

    ReadyPipe ready;
    std::vector<std::unique_ptr<Forked>> attackers;
    for (int a = 0; a < 3; ++a)
        attackers.push_back(std::make_unique<Forked>(true, [&] {
            void* mapped = shmat(static_cast<int>(lockSegment.id), nullptr, 0);
            if (mapped == reinterpret_cast<void*>(-1)) return 10;
            auto* word = static_cast<volatile uint64_t*>(mapped);
            // Its own live thread id, and start times within seconds of boot, which it is not:
            // a new value at every store, so that no compare-and-swap meets the one it read.
            const uint64_t mine = static_cast<uint64_t>(gettid()) | tagBits;
            *word = mine | (1ull << 32);
            ready.signal();
            for (uint64_t round = 0;; ++round) *word = mine | ((round % 4096 + 1) << 32) | (round % 2 ? 0 : 1u << 31);
        }));
    for (int a = 0; a < 3; ++a) ASSERT_TRUE(ready.await());

    constexpr int kRecords = 30;
    long long slowest = 0;
    timespec cpuBefore {}, cpuAfter {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuBefore);
    const auto start = Clock::now();
    for (int i = 0; i < kRecords; ++i) {
        const auto one = Clock::now();
        record("rewritten-" + std::to_string(i));
        slowest = std::max(slowest, msSince(one));
    }
    const long long wallMs = msSince(start);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuAfter);
    const long long cpuMs = (cpuAfter.tv_sec - cpuBefore.tv_sec) * 1000 + (cpuAfter.tv_nsec - cpuBefore.tv_nsec) / 1000000;
    RecordProperty("slowest_record_ms", std::to_string(slowest));
    RecordProperty("cpu_ms_of_wall_ms", std::to_string(cpuMs) + " of " + std::to_string(wallMs));
    EXPECT_LT(slowest, 200) << "a record waited past its deadline";
    EXPECT_LT(cpuMs * 2, wallMs) << "the waits spun: " << cpuMs << " ms of CPU in " << wallMs << " ms";

    for (auto& attacker : attackers) {
        attacker->kill();
        EXPECT_EQ(attacker->wait(), 128 + SIGKILL) << "an attacker stopped by itself";
    }
    auto seen = logged();
    for (int i = 0; i < kRecords; ++i) EXPECT_EQ(seen["rewritten-" + std::to_string(i)], 1) << i;
    // The last value written names no owner: the next writer takes the lock over at once.
    EXPECT_TRUE(owns(velq::platform::waitFor(*state.core.lockHandle, 20)));
    velq::platform::release(*state.core.lockHandle);
}

// Thread ids of another pid namespace, and reused ones, tried in a pid namespace of the test's
// own, where the next id can be chosen. The body runs as the namespace's first process, with a
// /proc of its own; 100 means the system refuses the namespace.
template <typename Body>
int inNewPidNamespace(Body body) {
    Forked outer(false, [&] {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 100;
        Forked first(false, [&] { return mount("proc", "/proc", "proc", 0, nullptr) == 0 ? body() : 100; });
        return first.wait();
    });
    return outer.wait();
}

// The owner died and its thread id went to a thread that started later: that one is not the
// owner, and the lock is taken over at once.
TEST_F(HostileLockTest, ThreadIdReusedAfterTheOwnerDiedIsNoOwner) {
    int rc = inNewPidNamespace([&] {
        Forked dead(false, [&] {
            reopenLock();
            return state.core.lockHandle && owns(velq::platform::waitFor(*state.core.lockHandle, 1000)) ? 0 : 1;
        });
        const pid_t id = dead.pid();
        if (dead.wait() != 0) return 101;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a start time of its own
        std::ofstream("/proc/sys/kernel/ns_last_pid") << id - 1;
        ReadyPipe ready;
        Forked heir(false, [&] {
            ready.signal();
            pause();  // until killed
            return 0;
        });
        if (!ready.await() || heir.pid() != id) return 102;  // the id went elsewhere
        reopenLock();
        if (!state.core.lockHandle || velq::platform::waitFor(*state.core.lockHandle, 20) != WaitResult::Abandoned) return 103;
        velq::platform::release(*state.core.lockHandle);
        return velq::platform::waitFor(*state.core.lockHandle, 20) == WaitResult::Acquired ? 0 : 104;
    });
    if (rc == 100) GTEST_SKIP() << "no pid namespace here";
    EXPECT_EQ(rc, 0);
}

// An owner in another pid namespace cannot be looked up here (its id names another thread or
// none): it counts as alive, each wait times out, and once it has held the lock for about a
// second without moving it is taken over.
TEST_F(HostileLockTest, OwnerInAnotherPidNamespaceCostsEachWaitUntilTakenOver) {
    ReadyPipe ready, done;
    Forked holder(false, [&] {
        return inNewPidNamespace([&] {
            reopenLock();
            if (!state.core.lockHandle || !owns(velq::platform::waitFor(*state.core.lockHandle, 1000))) return 110;
            ready.signal();
            done.await();
            return 0;  // ends holding it
        });
    });
    ASSERT_TRUE(ready.await());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(velq::platform::waitFor(*state.core.lockHandle, 20), WaitResult::TimedOut) << "robbed a live owner";
    done.signal();
    EXPECT_EQ(holder.wait(), 0);
    auto start = Clock::now();
    WaitResult r = WaitResult::TimedOut;
    while (r == WaitResult::TimedOut && msSince(start) < 3000) r = velq::platform::waitFor(*state.core.lockHandle, 20);
    EXPECT_EQ(r, WaitResult::Abandoned);
    velq::platform::release(*state.core.lockHandle);
    EXPECT_EQ(velq::platform::waitFor(*state.core.lockHandle, 20), WaitResult::Acquired);
    velq::platform::release(*state.core.lockHandle);
}

// Names and segments another account made first, kept to itself or of another size: a writer has
// no lock (and says so at once), and still writes its record.
struct SquatCase {
    const char* name;
    void (*squat)(const std::string& lockName, const Segment& segment);
};
void PrintTo(const SquatCase& c, std::ostream* os) { *os << c.name; }

class SquattedByAnotherAccount : public HostileLockTest, public ::testing::WithParamInterface<SquatCase> {};

TEST_P(SquattedByAnotherAccount, WriterHasNoLockAndStillLogs) {
    GetParam().squat(lockName(), lockSegment);
    Forked writer(true, [&] {
        auto start = Clock::now();
        reopenLock();
        if (state.core.lockHandle) return 80;
        record("unlocked");
        return msSince(start) < 1000 ? 0 : 81;
    });
    EXPECT_EQ(writer.wait(), 0) << "a lock despite the squatter, or a slow answer";
    EXPECT_EQ(logged()["unlocked"], 1);
    // The squatter's own writers are not locked out of it.
    ASSERT_TRUE(state.core.lockHandle);
    EXPECT_TRUE(owns(velq::platform::waitFor(*state.core.lockHandle, 20)));
    velq::platform::release(*state.core.lockHandle);
}

INSTANTIATE_TEST_SUITE_P(
    Squats, SquattedByAnotherAccount,
    ::testing::Values(
        SquatCase{"name_kept_private",
                  [](const std::string& name, const Segment&) {
                      ::shm_unlink(("/" + name).c_str());
                      int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
                      EXPECT_GE(fd, 0);
                      ::fchmod(fd, 0600);
                      ::close(fd);
                  }},
        SquatCase{"segment_kept_private",
                  [](const std::string&, const Segment& segment) {
                      shmid_ds info {};
                      ASSERT_EQ(shmctl(static_cast<int>(segment.id), IPC_STAT, &info), 0);
                      info.shm_perm.mode = 0600;
                      ASSERT_EQ(shmctl(static_cast<int>(segment.id), IPC_SET, &info), 0);
                  }},
        SquatCase{"segment_of_another_size",
                  [](const std::string&, const Segment& segment) {
                      ASSERT_EQ(shmctl(static_cast<int>(segment.id), IPC_RMID, nullptr), 0);
                      ASSERT_GE(shmget(static_cast<key_t>(segment.key), 16, IPC_CREAT | IPC_EXCL | 0666), 0);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
