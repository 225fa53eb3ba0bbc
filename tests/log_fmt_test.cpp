// logFmt from call to file: refresh, filter, folder, size limit, archives and the line itself.
#include "record/log_fmt.h"

#include <chrono>
#include <thread>

#include "core/settings.h"
#include "record/log_file.h"
#include "record/record_line.h"
#include "test_support.h"

namespace {

using support::kSep;
namespace fs = std::filesystem;

class LogFmtTest : public support::LoggerFixture {
protected:
    void SetUp() override {
        state.core.appName = "App";
        configure("LogLevel=trace\n");
    }

    void configure(const std::string& appKeys, const std::string& publicKeys = "") {
        writeConfig("[PublicConfig]\nLogPath=" + logRoot() + "\n" + publicKeys + "[App]\nDirName=app\n" + appKeys);
    }
    std::string logRoot() const { return tmp.folder() + "logs"; }
    std::string folder() const { return logRoot() + kSep + "app" + kSep; }
    fs::path logFile() const { return folder() + "demo.log"; }

    void record(int32_t level, const char* message, const char* function = "Fn") {
        velq::logFmt(state, velq::CallSite{"demo", ("src" + kSep + "main.cpp").c_str(), 57, function, level, 42},
                     "%s", message);
    }

    // The line this process writes for a message, at the pinned time.
    static std::string expectedLine(int32_t level, const std::string& message) {
        const char* name = level == 2 ? "notice" : level == 3 ? "trace " : "error!";
        return support::pinnedLine(name, 42, "main.cpp", 57, "Fn", message);
    }
};

TEST_F(LogFmtTest, WritesOneWholeRecordLine) {
    record(2, "retry 2 of 5");
    const std::string pid = std::to_string(velq::platform::processId());
    const std::string tid = std::to_string(velq::platform::threadId());
    EXPECT_EQ(support::readLines(logFile()),
              std::vector<std::string>{"[2024-03-05 14:07:09.042] [loglevel=notice] [status=0x0000002a] <<===>> [pid(velqlog_tests" +
                                       std::string(support::kExeSuffix) + ":" + pid + ") tid(" + tid +
                                       ")] [main.cpp(57)] [Fn] [retry 2 of 5]"});
}

TEST_F(LogFmtTest, RefreshesOnlyAfterMoreThan5000ms) {
    testhost::setTick(100000);
    record(3, "first");  // refreshes: trace
    configure("LogLevel=error\n");
    testhost::setTick(105000);
    record(3, "at 5000");  // no refresh yet
    testhost::setTick(105001);
    record(3, "at 5001");  // refreshed: trace no longer written
    record(1, "error");
    auto lines = support::readLines(logFile());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], expectedLine(3, "at 5000"));
    EXPECT_EQ(lines[2], expectedLine(1, "error"));
    EXPECT_EQ(state.record.refreshTick, 105001u);
}

TEST_F(LogFmtTest, RefreshIntervalIsMeasuredAcrossTheTickWrap) {
    testhost::setTick(0xFFFFFFFFu - 1999);  // two seconds before the wrap
    record(3, "before wrap");
    configure("LogLevel=error\n");
    testhost::setTick(4000);  // 6000 ms later
    record(3, "after wrap");
    EXPECT_EQ(support::readLines(logFile()).size(), 1u);
    EXPECT_EQ(state.record.configuredLevel, 1);
}

TEST_F(LogFmtTest, FilteredRecordStillRefreshesAndMakesNoFolder) {
    configure("LogLevel=error\n");
    record(3, "filtered");
    EXPECT_EQ(state.record.refreshTick, 100000u);
    EXPECT_EQ(state.record.configuredLevel, 1);
    EXPECT_EQ(state.record.logFolder, folder());
    EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(LogFmtTest, WithoutLogLevelOnlyLevelZeroAndBelowAreWritten) {
    configure("");
    for (int32_t level : {1, 2, 3, 0, -1}) record(level, std::to_string(level).c_str());
    EXPECT_EQ(support::readLines(logFile()), (std::vector<std::string>{expectedLine(0, "0"), expectedLine(-1, "-1")}));
    EXPECT_NE(support::readLines(logFile())[0].find("[loglevel=error!]"), std::string::npos);
}

TEST_F(LogFmtTest, NoFolderKnownBeforeTheFirstRefresh) {
    testhost::setTick(3000);  // within five seconds of system start: no refresh is due
    record(1, "too early");
    EXPECT_TRUE(support::listFolder(tmp.path()).size() == 1);  // only the configuration's folder
}

TEST_F(LogFmtTest, FallbackFolderWhenNoLogRootIsConfigured) {
    writeConfig("[App]\nLogLevel=trace\n");
    record(1, "fallback");
    const std::string fallback = fallbackRootFolder() + "VELQlog" + kSep;
    EXPECT_EQ(state.record.logFolder, fallback);
    EXPECT_EQ(support::readLines(fallback + "demo.log"), std::vector<std::string>{expectedLine(1, "fallback")});
}

TEST_F(LogFmtTest, SizeLimitHasAFloorAndZeroKeepsTheOldLimit) {
    configure("LogLevel=trace\n", "LogFileMaxSize=5000\n");
    record(1, "x");
    EXPECT_EQ(state.record.maxFileSize, velq::kSmallestSizeLimit);

    state.record.maxFileSize = 200000;
    configure("LogLevel=trace\n", "LogFileMaxSize=0\n");
    testhost::setTick(200000);
    record(1, "x");
    EXPECT_EQ(state.record.maxFileSize, 200000u);

    configure("LogLevel=trace\n");
    testhost::setTick(300000);
    record(1, "x");
    EXPECT_EQ(state.record.maxFileSize, 1048576u);
}

TEST_F(LogFmtTest, FileAtTheLimitIsArchivedOneByteLessIsAppended) {
    configure("LogLevel=trace\n", "LogFileMaxSize=5000\n");
    const std::string filler(velq::kSmallestSizeLimit - 1, 'f');
    support::writeFile(logFile(), filler);
    record(1, "appended");
    EXPECT_FALSE(fs::exists(folder() + "demo_00001.log"));
    EXPECT_EQ(support::readFile(logFile()), filler + expectedLine(1, "appended") + support::kLineEnd);

    record(1, "new file");  // the file is past the limit now
    EXPECT_EQ(support::readFile(folder() + "demo_00001.log"), filler + expectedLine(1, "appended") + support::kLineEnd);
    EXPECT_EQ(support::readLines(logFile()), std::vector<std::string>{expectedLine(1, "new file")});
}

TEST_F(LogFmtTest, ArchiveTakesTheLowestFreeNumber) {
    configure("LogLevel=trace\n", "LogFileMaxSize=5000\n");
    support::writeFile(folder() + "demo_00001.log", "one");
    support::writeFile(folder() + "demo_00003.log", "three");
    support::writeFile(logFile(), std::string(velq::kSmallestSizeLimit, 'f'));
    record(1, "after rotation");
    EXPECT_EQ(fs::file_size(folder() + "demo_00002.log"), velq::kSmallestSizeLimit);
    EXPECT_EQ(support::readFile(folder() + "demo_00003.log"), "three");
    EXPECT_EQ(support::readLines(logFile()), std::vector<std::string>{expectedLine(1, "after rotation")});
}

TEST_F(LogFmtTest, RecordIsKeptWhenNoArchiveNameIsFree) {
#ifdef _WIN32
    GTEST_SKIP() << "65534 names take minutes under Wine; the rule is the same code on both builds";
#endif
    configure("LogLevel=trace\n", "LogFileMaxSize=5000\n");
    fs::create_directories(folder());
    for (int n = 1; n <= velq::kArchiveCount; ++n) {
        // Folders are cheaper to make than files and take the names all the same.
        fs::create_directory(velq::archiveName(folder(), "demo", n));
    }
    const std::string full(velq::kSmallestSizeLimit, 'f');
    support::writeFile(logFile(), full);
    record(1, "kept");
    EXPECT_EQ(support::readFile(logFile()), full + expectedLine(1, "kept") + support::kLineEnd);
}

TEST_F(LogFmtTest, LineBreaksLeaveTheMessageButNotTheFunctionName) {
    record(1, "one\r\ntwo\rthree\nfour");
    record(1, "m", "Fn\nTail");
    auto lines = support::readLines(logFile());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], expectedLine(1, "onetwothreefour"));
    EXPECT_EQ(lines[1].substr(lines[1].size() - 3), "[Fn");
    EXPECT_EQ(lines[2], "Tail] [m]");
}

TEST_F(LogFmtTest, WriterGoesOnWhenAnotherProcessHoldsTheLock) {
    const std::string app = "Busy" + std::to_string(velq::platform::processId());
    auto ready = tmp.path() / "ready";
    support::Child holder("lock_holder", {velq::processLockName(app), ready.string(), "5000", "release"});
    ASSERT_TRUE(support::waitForFile(ready));
    velq::initialise(state, app.c_str());
    state.core.appName = "App";
    ASSERT_TRUE(state.core.lockHandle);
    // The wait is bounded (20 ms): far below the holder's five seconds, whatever the machine's load.
    const auto start = std::chrono::steady_clock::now();
    record(1, "written anyway");
    record(1, "and again");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(support::readLines(logFile()),
              (std::vector<std::string>{expectedLine(1, "written anyway"), expectedLine(1, "and again")}));
    EXPECT_FALSE(support::lockIsFree(*state.core.lockHandle)) << "the holder still has it";
}

// Every way logFmt returns early gives the process lock back.
TEST_F(LogFmtTest, LockIsFreeAfterEveryEarlyReturn) {
    state.core.lockHandle = velq::platform::openNamedLock(velq::processLockName("Early" + std::to_string(velq::platform::processId())));
    ASSERT_TRUE(state.core.lockHandle);
    const wchar_t unencodable[] = {static_cast<wchar_t>(0xD800), 0};
    const bool formatFails = !support::formatted("%ls", unencodable);
    const velq::CallSite site{"demo", "main.cpp", 1, "Fn", 1, 0};
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"no folder before the first refresh", [&] { testhost::setTick(3000); record(1, "early"); }},
        {"filtered", [&] { configure("LogLevel=error\n"); testhost::setTick(100000); record(3, "trace"); }},
        {"format that fails", [&] { if (formatFails) velq::logFmt(state, site, "%ls", unencodable); }},
        {"written", [&] { record(1, "kept"); }},
    };
    for (const Case& c : cases) {
        c.call();
        EXPECT_TRUE(support::lockIsFree(*state.core.lockHandle)) << c.name;
    }
    EXPECT_EQ(support::readLines(logFile()), std::vector<std::string>{expectedLine(1, "kept")});
}

// While the first refresh of the process is still reading (begun, nothing stored yet), a thread
// that finds no folder reads the settings itself instead of dropping its record.
TEST_F(LogFmtTest, FirstRefreshStillReadingIsNotWaitedFor) {
    state.record.refreshTick = 100000;  // begun by another thread at this tick
    state.record.refreshBegun = true;
    record(1, "read for itself");
    EXPECT_EQ(support::readLines(logFile()), std::vector<std::string>{expectedLine(1, "read for itself")});
    EXPECT_EQ(state.record.logFolder, folder());
    // Once a folder is known, the others use it until the interval has passed.
    configure("LogLevel=error\n");
    record(3, "still trace");
    EXPECT_EQ(support::readLines(logFile()).size(), 2u);
}

#ifndef _WIN32
// A full file whose move is refused (the folder may not be written) stays, and the record is
// appended to it rather than lost.
TEST_F(LogFmtTest, FailedArchiveMoveAppendsTheRecord) {
    configure("LogLevel=trace\n", "LogFileMaxSize=5000\n");
    const std::string full(velq::kSmallestSizeLimit, 'f');
    support::writeFile(logFile(), full);
    fs::permissions(tmp.path(), fs::perms(0755));
    fs::permissions(logFile(), fs::perms(0666));
    fs::permissions(folder(), fs::perms(0555));
    const int exit = support::runUnprivileged([&] { record(1, "appended"); });
    fs::permissions(folder(), fs::perms(0755));
    ASSERT_EQ(exit, 0);
    EXPECT_FALSE(fs::exists(folder() + "demo_00001.log"));
    const std::string text = support::readFile(logFile());
    ASSERT_EQ(text.rfind(full, 0), 0u);
    EXPECT_NE(text.find("[appended]" + std::string(support::kLineEnd), full.size()), std::string::npos);
}

// A full file the process may not write is still moved aside; the record then starts a new file.
TEST_F(LogFmtTest, RefusedFullFileIsArchivedFirst) {
    configure("LogLevel=trace\n", "LogFileMaxSize=5000\n");
    const std::string full(velq::kSmallestSizeLimit, 'f');
    support::writeFile(logFile(), full);
    fs::permissions(tmp.path(), fs::perms(0755));
    fs::permissions(logFile(), fs::perms(0444));
    fs::permissions(folder(), fs::perms(0777));
    ASSERT_EQ(support::runUnprivileged([&] { record(1, "in a new file"); }), 0);
    EXPECT_EQ(support::readFile(folder() + "demo_00001.log"), full);
    const std::vector<std::string> lines = support::readLines(logFile());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[in a new file]"), std::string::npos);
}
#endif

// A null application name is the empty name: the lock of "" is the one taken.
TEST_F(LogFmtTest, NullApplicationNameTakesTheEmptyNamesLock) {
    velq::initialise(state, nullptr);
    EXPECT_EQ(state.core.appName, "");
    ASSERT_TRUE(state.core.lockHandle);
    auto sameName = velq::platform::openNamedLock(velq::processLockName(""));
    ASSERT_TRUE(sameName);
    // Another process of this build may hold the empty name's lock for a moment.
    // The guard holds it when this thread may take it again at once (its owner may) and, given
    // back once, another thread still may not.
    for (int attempt = 0; attempt < 100; ++attempt) {
        velq::ProcessLockGuard held(state);
        const velq::platform::WaitResult again = velq::platform::waitFor(*sameName, 0);
        if (again != velq::platform::WaitResult::Acquired && again != velq::platform::WaitResult::Abandoned) continue;
        velq::platform::release(*sameName);
        if (!support::lockIsFree(*sameName)) return;
    }
    FAIL() << "the guard never held the empty name's lock";
}

}  // namespace
