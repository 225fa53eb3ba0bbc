// The system-wide writer lock across real processes, its lifecycle, and the stored settings.
#include <cctype>
#include <fstream>
#include <sstream>
#include <chrono>
#include <thread>

#include "core/settings.h"
#include "exports/logger_state.h"
#include "record/log_fmt.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

namespace {

using support::Child;
using velq::platform::WaitResult;
using Clock = std::chrono::steady_clock;

std::string uniqueApp(const char* base) {
    return std::string(base) + std::to_string(velq::platform::processId()) + "x" +
           std::to_string(Clock::now().time_since_epoch().count() % 1000000);
}

// Milliseconds a guard of state took to make, its wait for the lock included.
long long guardWaitMs(velq::CoreState& state) {
    const auto start = Clock::now();
    { velq::ProcessLockGuard held(state); }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class LockTest : public ::testing::Test {
protected:
    // Starts a helper process that takes the lock and keeps it for holdMs.
    std::unique_ptr<Child> holdInOtherProcess(const std::string& lockName, int holdMs, const char* how) {
        auto ready = tmp.path() / ("ready" + std::to_string(children++));
        auto child = std::make_unique<Child>("lock_holder",
                                             std::vector<std::string>{lockName, ready.string(), std::to_string(holdMs), how});
        EXPECT_TRUE(support::waitForFile(ready)) << "helper never took " << lockName;
        return child;
    }

    support::TempDir tmp;
    int children = 0;
};

TEST_F(LockTest, WaitEndsAfterAbout20msWhileAnotherProcessHoldsIt) {
    const std::string name = velq::processLockName(uniqueApp("Held"));
    auto holder = holdInOtherProcess(name, 3000, "release");
    auto lock = velq::platform::openNamedLock(name);
    ASSERT_TRUE(lock);
    auto start = Clock::now();
    EXPECT_EQ(velq::platform::waitFor(*lock, 20), WaitResult::TimedOut);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(waited, 15);
    EXPECT_LT(waited, 1000);
    velq::platform::release(*lock);  // not ours: harmless
    EXPECT_EQ(velq::platform::waitFor(*lock, 20), WaitResult::TimedOut) << "the release freed another's lock";
}

TEST_F(LockTest, LockOfADeadOwnerIsTakenOver) {
    const std::string name = velq::processLockName(uniqueApp("Dead"));
    auto lock = velq::platform::openNamedLock(name);  // open first: the lock outlives its owner only while used
    ASSERT_TRUE(lock);
    auto holder = holdInOtherProcess(name, 0, "die");
    EXPECT_EQ(holder->wait(), 0);
    EXPECT_EQ(velq::platform::waitFor(*lock, 20), WaitResult::Abandoned);
    velq::platform::release(*lock);
    // Made whole again: the next owner finds it free.
    auto again = holdInOtherProcess(name, 0, "release");
    EXPECT_EQ(again->wait(), 0);
    EXPECT_EQ(velq::platform::waitFor(*lock, 20), WaitResult::Acquired);
    velq::platform::release(*lock);
}

TEST_F(LockTest, NamesThatDifferOnlyInCaseAreTwoLocks) {
    const std::string app = uniqueApp("Case");
    auto holder = holdInOtherProcess(velq::processLockName(app), 3000, "release");
    std::string lower = app;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto lock = velq::platform::openNamedLock(velq::processLockName(lower));
    ASSERT_TRUE(lock);
    EXPECT_EQ(velq::platform::waitFor(*lock, 20), WaitResult::Acquired);
    velq::platform::release(*lock);
}

TEST_F(LockTest, InitKeepsItsLockUntilTerminate) {
    const std::string first = uniqueApp("First"), second = uniqueApp("Second");
    auto holder = holdInOtherProcess(velq::processLockName(first), 5000, "release");
    velq::LoggerState state;

    velq::initialise(state, first.c_str());
    ASSERT_TRUE(state.core.lockHandle);
    EXPECT_GE(guardWaitMs(state), 15) << "the guard must wait for the lock another process holds";

    auto lockBefore = state.core.lockHandle;
    velq::initialise(state, second.c_str());
    EXPECT_EQ(state.core.appName, second);
    EXPECT_EQ(state.core.lockHandle, lockBefore) << "a second init must keep the first lock";
    EXPECT_GE(guardWaitMs(state), 15) << "the guard must wait for the first name's lock";

    velq::terminate(state);
    EXPECT_FALSE(state.core.lockHandle);
    EXPECT_EQ(state.core.appName, second);
    velq::terminate(state);  // without a lock: nothing happens

    velq::initialise(state, second.c_str());
    ASSERT_TRUE(state.core.lockHandle);
    EXPECT_NE(state.core.lockHandle, lockBefore);
    {
        // No other thread takes it while the guard lives, and one does after: the guard had it,
        // which it could not have had while it was the first name's, which is still held.
        velq::ProcessLockGuard held(state);
        EXPECT_FALSE(support::lockIsFree(*state.core.lockHandle)) << "lock must be named after the new name";
    }
    EXPECT_TRUE(support::lockIsFree(*state.core.lockHandle)) << "lock must be named after the new name";
}

TEST_F(LockTest, NullNameCountsAsEmpty) {
    velq::LoggerState state;
    state.core.appName = "before";
    velq::initialise(state, nullptr);
    EXPECT_EQ(state.core.appName, "");
    EXPECT_EQ(velq::processLockName(""), "Global\\ProcLocker");
}

TEST_F(LockTest, GuardOfAThreadReleasesForTheNextThread) {
    velq::LoggerState state;
    velq::initialise(state, uniqueApp("Threads").c_str());
    ASSERT_TRUE(state.core.lockHandle);
    { velq::ProcessLockGuard held(state); }
    bool heldByOther = false;
    std::thread([&] {
        velq::ProcessLockGuard held(state);
        heldByOther = !support::lockIsFree(*state.core.lockHandle);
    }).join();
    EXPECT_TRUE(heldByOther);
    EXPECT_TRUE(support::lockIsFree(*state.core.lockHandle));
}

// As a Windows mutex: its owning thread takes it again through any handle and must give it back
// as often; other threads neither get it meanwhile nor free it by releasing.
TEST_F(LockTest, RecursiveForItsOwnerAndFreedOnlyByIt) {
    const std::string name = velq::processLockName(uniqueApp("Again"));
    auto first = velq::platform::openNamedLock(name), second = velq::platform::openNamedLock(name);
    ASSERT_TRUE(first && second);
    auto fromOtherThread = [&](bool release) {
        WaitResult r = WaitResult::Failed;
        std::thread([&] {
            if (release) velq::platform::release(*first);
            r = velq::platform::waitFor(*first, 20);
            if (r == WaitResult::Acquired || r == WaitResult::Abandoned) velq::platform::release(*first);
        }).join();
        return r;
    };
    EXPECT_EQ(velq::platform::waitFor(*first, 20), WaitResult::Acquired);
    EXPECT_EQ(velq::platform::waitFor(*first, 20), WaitResult::Acquired);
    EXPECT_EQ(velq::platform::waitFor(*second, 20), WaitResult::Acquired);
    EXPECT_EQ(fromOtherThread(true), WaitResult::TimedOut) << "another thread freed or shared it";
    velq::platform::release(*second);
    velq::platform::release(*first);
    EXPECT_EQ(fromOtherThread(false), WaitResult::TimedOut) << "freed before the last release";
    velq::platform::release(*first);
    EXPECT_EQ(fromOtherThread(false), WaitResult::Acquired);
    velq::platform::release(*first);  // no longer held: harmless
    EXPECT_EQ(fromOtherThread(false), WaitResult::Acquired);
}

// Every account may wait for and release the lock, and nothing more.
TEST_F(LockTest, EveryAccountMayUseTheLockButNotChangeIt) {
    const std::string name = velq::processLockName(uniqueApp("Access"));
    auto lock = velq::platform::openNamedLock(name);
    ASSERT_TRUE(lock);
#ifdef _WIN32
    HANDLE handle = OpenMutexA(READ_CONTROL, FALSE, name.c_str());
    ASSERT_TRUE(handle);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(handle, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                              &descriptor),
              ERROR_SUCCESS);
    char* text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1,
                                                                    DACL_SECURITY_INFORMATION, &text, nullptr));
    const std::string dacl = text;
    LocalFree(text);
    LocalFree(descriptor);
    CloseHandle(handle);
    EXPECT_NE(dacl.find("(A;;0x100001;;;WD)"), std::string::npos) << dacl;
    EXPECT_EQ(dacl.find("NO_ACCESS_CONTROL"), std::string::npos) << dacl;
    EXPECT_NE(dacl.find(";;;SY)"), std::string::npos) << dacl;
#else
    std::string shm = "/dev/shm/" + name;
    struct stat st {};
    ASSERT_EQ(::stat(shm.c_str(), &st), 0) << shm;
    EXPECT_EQ(st.st_mode & 0777, 0666u) << "the umask must not keep other accounts out";
    // The segment that holds the mutex: made by this process, open to every account.
    std::ifstream segments("/proc/sysvipc/shm");
    std::string header, line;
    std::getline(segments, header);
    bool found = false;
    while (std::getline(segments, line)) {
        std::istringstream fields(line);
        long long key, id, size, creator;
        std::string perms;
        fields >> key >> id >> perms >> size >> creator;
        if (creator != static_cast<long long>(velq::platform::processId())) continue;
        found = true;
        EXPECT_EQ(perms, "666") << line;
    }
    EXPECT_TRUE(found) << "no lock segment made by this process";
#endif
}

struct ApplyCase {
    const char* name;
    std::string folder;
    int32_t level;
    uint32_t limit;  // LogFileMaxSize as read
    std::string expectFolder;
    int32_t expectLevel;
    uint32_t expectLimit;
};
void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.name; }


class ApplySettingsTest : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplySettingsTest, StoresByItsRules) {
    const ApplyCase& c = GetParam();
    velq::LoggerState state;
    state.record.logFolder = "old" + support::kSep;
    velq::applySettings(state, c.folder, c.level, velq::sizeSettingOf(c.limit, velq::SettingsRule::Process).limit,
                        "host.exe");
    EXPECT_EQ(state.record.logFolder, c.expectFolder);
    EXPECT_EQ(state.record.configuredLevel, c.expectLevel);
    EXPECT_EQ(state.record.maxFileSize, c.expectLimit);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ApplySettingsTest,
    ::testing::Values(ApplyCase{"empty_folder_changes_nothing", "", 3, 5000, "old" + support::kSep, 1, 0x100000},
                      ApplyCase{"slash_kept", "d/", 2, 0, "d/", 2, 0x100000},
                      ApplyCase{"backslash_kept", "d\\", 2, 0, "d\\", 2, 0x100000},
                      ApplyCase{"separator_added", "d", 3, 200000, "d" + support::kSep, 3, 200000},
                      ApplyCase{"limit_held_to_the_floor", "d/", 3, 5000, "d/", 3, 102400},
                      ApplyCase{"level_zero_stored", "d/", 0, 0, "d/", 0, 0x100000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApplySettings, ProcessNameIsFilledOnceAndNeverReplaced) {
    velq::LoggerState state;
    velq::applySettings(state, "d/", 1, velq::SizeLimitSet::keepInForce(), "");
    EXPECT_EQ(state.core.processFileName, "");
    velq::applySettings(state, "d/", 1, velq::SizeLimitSet::keepInForce(), "first.exe");
    velq::applySettings(state, "d/", 1, velq::SizeLimitSet::keepInForce(), "second.exe");
    EXPECT_EQ(state.core.processFileName, "first.exe");
}

}  // namespace
