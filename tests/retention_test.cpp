// LogFileMaxArchives: the writer that moves a log file aside removes that log's oldest archives
// beyond the number, and nothing else.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "perapp/log_fmt_ex.h"
#include "record/log_file.h"
#include "record/log_fmt.h"
#include "record/retention.h"
#include "test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using support::kSep;
namespace fs = std::filesystem;

velq::platform::ListedFile listed(const char* name, int64_t modified, bool removable = true) {
    velq::platform::ListedFile f;
    f.name = name;
    f.modified = modified;
    f.removable = removable;
    return f;
}

TEST(RetentionPolicyTest, OldestGoFirstAndOnlyWhatMayBeRemovedCounts) {
    struct Case {
        const char* what;
        std::vector<velq::platform::ListedFile> files;
        std::vector<int> numbers;
        uint32_t keep;
        std::vector<std::size_t> removed;  // in the order removed
    } cases[] = {
        {"0 keeps every archive", {listed("a", 1), listed("b", 2)}, {1, 2}, 0, {}},
        {"as many as kept", {listed("a", 1), listed("b", 2)}, {1, 2}, 2, {}},
        // A number freed by an earlier removal is taken again: the number says nothing of age.
        {"by time, not by number", {listed("a", 30), listed("b", 10), listed("c", 20)}, {1, 2, 3}, 1, {1, 2}},
        {"one time: the lower number first", {listed("a", 5), listed("b", 5), listed("c", 9)}, {7, 3, 1}, 1, {1, 0}},
        {"another account's file neither goes nor counts",
         {listed("a", 1, false), listed("b", 2), listed("c", 3), listed("d", 4)}, {1, 2, 3, 4}, 2, {1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(velq::archivesToRemove(c.files, c.numbers, c.keep), c.removed) << c.what;
}

TEST(RetentionPolicyTest, OnlyTheLogsOwnArchiveNamesAreArchives) {
    struct Case {
        const char* name;
        int number;
    } cases[] = {
        {"demo_00001.log", 1}, {"demo_65534.log", 65534}, {"demo_00000.log", 0}, {"demo_65535.log", 0},
        {"demo_0001.log", 0},  {"demo_000001.log", 0},    {"demo_0000a.log", 0}, {"demo-00001.log", 0},
        {"demo_00001.txt", 0}, {"demox_00001.log", 0},    {"demo.log", 0},       {"other_00001.log", 0},
        {"demo_00001.log.gz", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(velq::archiveNumberOf(c.name, "demo"), c.number) << c.name;
    // Names compare as the system compares them.
    EXPECT_EQ(velq::archiveNumberOf("DEMO_00002.LOG", "demo"), velq::platform::kCaseBlindNames ? 2 : 0);
}

// Records of about 1 KiB into the log "demo" of "App": a 102400-byte file takes about 100.
class RetentionTest : public support::LoggerFixture {
protected:
    std::string folder() const { return tmp.folder() + "logs" + kSep; }
    void configure(const std::string& publicKeys, const std::string& appKeys = "") {
        writeConfig("[PublicConfig]\nLogPath=" + tmp.folder() + "logs\nLogFileMaxSize=102400\n" + publicKeys +
                    "\n[App]\nLogLevel=trace\n" + appKeys + "\n");
    }
    void write(int count, const char* tag = "r", const char* logName = "demo") {
        const velq::CallSite site{logName, "t.cpp", 1, "Fn", velq::LevelError, 0};
        const std::string padding(1000, 'p');
        for (int i = 0; i < count; ++i) support::logFmtEx(state, "App", site, "%s %d %s", tag, i, padding.c_str());
    }
    // The archive names of demo in the folder.
    std::vector<std::string> archives(const std::string& in) const {
        std::vector<std::string> names;
        for (const std::string& name : support::listFolder(in))
            if (velq::archiveNumberOf(name, "demo") != 0) names.push_back(name);
        return names;
    }
};

TEST_F(RetentionTest, KeepsTheNumberSetAndTheApplicationsOwnWins) {
    struct Case {
        const char* publicKeys;
        const char* appKeys;
        std::size_t archives;  // 0: every one the records made (about 10)
    } cases[] = {
        {"", "", 0},                         // absent: every archive stays
        {"LogFileMaxArchives=0", "", 0},     // 0: the same
        {"LogFileMaxArchives=3", "", 3},
        {"LogFileMaxArchives=3", "LogFileMaxArchives=1", 1},
        {"LogFileMaxArchives=3", "LogFileMaxArchives=", 3},  // blank: the public value
        {"", "LogFileMaxArchives=2", 2},
    };
    for (const Case& c : cases) {
        fs::remove_all(folder());
        configure(c.publicKeys, c.appKeys);
        velq::LoggerState fresh;
        const velq::CallSite site{"demo", "t.cpp", 1, "Fn", velq::LevelError, 0};
        const std::string padding(1000, 'p');
        for (int i = 0; i < 1000; ++i) support::logFmtEx(fresh, "App", site, "r %d %s", i, padding.c_str());
        if (c.archives == 0)
            EXPECT_GE(archives(folder()).size(), 8u) << c.publicKeys;
        else
            EXPECT_EQ(archives(folder()).size(), c.archives) << c.publicKeys << " / " << c.appKeys;
        // What stays is the newest: the live file and the archives hold the last records, none missing.
        std::set<int> numbers;
        for (const std::string& name : support::listFolder(folder()))
            for (const std::string& m : support::messages(folder() + name)) numbers.insert(std::stoi(m.substr(2)));
        ASSERT_FALSE(numbers.empty());
        EXPECT_EQ(*numbers.rbegin(), 999) << c.publicKeys;
        EXPECT_EQ(std::size_t(*numbers.rbegin() - *numbers.begin() + 1), numbers.size()) << "a gap: " << c.publicKeys;
    }
}

TEST_F(RetentionTest, LogFmtTrimsUnderItsLockAndASubFolderLogKeepsItsOwn) {
    configure("LogFileMaxArchives=2");
    state.core.appName = "App";
    fs::create_directories(folder() + "sub");
    const std::string padding(1000, 'p');
    for (const char* logName : {"demo", "sub/demo"}) {
        const velq::CallSite site{logName, "t.cpp", 1, "Fn", velq::LevelError, 0};
        for (int i = 0; i < 700; ++i) velq::logFmt(state, site, "r %d %s", i, padding.c_str());
    }
    EXPECT_EQ(archives(folder()).size(), 2u);
    EXPECT_EQ(archives(folder() + "sub" + kSep).size(), 2u);
}

// Several processes rotating one log at once (logFmtEx takes no lock): at no moment more archives
// than the number kept plus one being made by each writer, and what goes is always older than what
// stays: each writer's surviving records are the last ones it wrote, without a gap.
TEST_F(RetentionTest, SeveralProcessesRotatingAtOnce) {
    constexpr uint32_t kKeep = 3;
    constexpr int kWriters = 4, kRecords = 1500;
    configure("LogFileMaxArchives=" + std::to_string(kKeep));
    fs::create_directories(folder());
    std::vector<std::unique_ptr<support::Child>> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.push_back(std::make_unique<support::Child>(
            "archive_writer",
            std::vector<std::string>{tmp.folder() + "pf", std::to_string(w), std::to_string(kRecords), "1000",
                                     tmp.folder() + "start"}));
    std::atomic<bool> done{false};
    std::size_t most = 0, samples = 0;
    support::writeFile(tmp.path() / "start", "go");
    std::thread watcher([&] {
        while (!done.load()) {
            std::size_t n = 0;
            std::error_code error;
            for (fs::directory_iterator it(folder(), error), end; !error && it != end; it.increment(error))
                n += velq::archiveNumberOf(it->path().filename().string(), "demo") != 0;
            most = std::max(most, n);
            ++samples;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (auto& w : writers) EXPECT_EQ(w->wait(), 0);
    done = true;
    watcher.join();
    EXPECT_GT(samples, 10u);
    EXPECT_LE(most, kKeep + kWriters);
    const std::vector<std::string> left = archives(folder());
    EXPECT_EQ(left.size(), kKeep);

    std::map<int, std::set<int>> kept;  // writer -> its records still on disk
    for (const std::string& name : support::listFolder(folder()))
        for (const std::string& m : support::messages(folder() + name)) {
            int writer = -1, number = -1;
            ASSERT_EQ(std::sscanf(m.c_str(), "w%d %d", &writer, &number), 2) << m;
            kept[writer].insert(number);
        }
    // A writer that ended early may have none left; one that has some has its last ones.
    EXPECT_FALSE(kept.empty());
    for (const auto& [w, got] : kept) {
        EXPECT_EQ(*got.rbegin(), kRecords - 1) << "writer " << w;
        EXPECT_EQ(std::size_t(*got.rbegin() - *got.begin() + 1), got.size())
            << "writer " << w << ": a newer archive went before an older one";
    }
}

TEST_F(RetentionTest, FolderAndOtherNamesAreLeftAlone) {
    configure("LogFileMaxArchives=1");
    fs::create_directories(folder() + "demo_00001.log");  // a folder of an archive's name
    support::writeFile(folder() + "demo_1.log", "not an archive");
    support::writeFile(folder() + "other_00001.log", "another log's");
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (const char* name : {"demo_1.log", "other_00001.log"}) fs::last_write_time(folder() + name, old);
    write(500);
    EXPECT_TRUE(fs::is_directory(folder() + "demo_00001.log"));
    EXPECT_EQ(support::readFile(folder() + "demo_1.log"), "not an archive");
    EXPECT_EQ(support::readFile(folder() + "other_00001.log"), "another log's");
    EXPECT_EQ(archives(folder()).size(), 2u);  // the folder, and the one archive kept
}

#ifndef _WIN32
// Links, second names, FIFOs and another account's files in a shared folder carry archive names
// and are older than every archive: none is removed or followed, and each archive of the writer's
// own beyond the number still goes.
TEST_F(RetentionTest, LinksAndOtherAccountsFilesUntouched) {
    if (::geteuid() != 0) GTEST_SKIP() << "plants files of another account: needs root";
    constexpr uid_t kOther = 65534;
    fs::permissions(tmp.path(), fs::perms(0755));
    fs::create_directories(folder());
    fs::permissions(folder(), fs::perms(01777));  // shared, sticky
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(outside);
    support::writeFile(outside / "target", "keep me");
    fs::create_symlink(outside / "target", folder() + "demo_00001.log");
    fs::create_hard_link(outside / "target", folder() + "demo_00002.log");
    ASSERT_EQ(::mkfifo((folder() + "demo_00003.log").c_str(), 0600), 0);
    support::writeFile(folder() + "demo_00004.log", "another account's");
    ASSERT_EQ(::chown((folder() + "demo_00004.log").c_str(), kOther, kOther), 0);
    support::writeFile(folder() + "demo_00005.log", "an old one of ours");
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (const char* name : {"demo_00002.log", "demo_00004.log", "demo_00005.log"}) fs::last_write_time(folder() + name, old);
    configure("LogFileMaxArchives=1");
    write(500);
    EXPECT_TRUE(fs::is_symlink(folder() + "demo_00001.log"));
    EXPECT_EQ(fs::hard_link_count(folder() + "demo_00002.log"), 2u);
    EXPECT_EQ(support::readFile(outside / "target"), "keep me");
    EXPECT_EQ(fs::status(folder() + "demo_00003.log").type(), fs::file_type::fifo);
    EXPECT_EQ(support::readFile(folder() + "demo_00004.log"), "another account's");
    // Its name is free again and may hold a new archive by now, but not the old one.
    EXPECT_FALSE(fs::exists(folder() + "demo_00005.log") && support::readFile(folder() + "demo_00005.log") == "an old one of ours");
    EXPECT_EQ(archives(folder()).size(), 5u);  // the four planted, one of ours
}

// The broker writes as its caller would, so it removes only what its caller could: in a folder
// of the caller's, another account's archive stays.
TEST_F(RetentionTest, WritingForACallerRemovesOnlyWhatTheCallerCould) {
    if (::geteuid() != 0) GTEST_SKIP() << "writes for another account: needs root";
    constexpr uid_t kCaller = 65534, kOther = 65533;
    fs::permissions(tmp.path(), fs::perms(0755));
    fs::create_directories(folder());
    ASSERT_EQ(::chown(folder().c_str(), kCaller, kCaller), 0);
    fs::permissions(folder(), fs::perms(0777));
    for (const auto& [name, owner] : {std::pair{"demo_00001.log", kOther}, std::pair{"demo_00002.log", kCaller}}) {
        support::writeFile(folder() + name, "old");
        ASSERT_EQ(::chown((folder() + name).c_str(), owner, owner), 0);
        fs::last_write_time(folder() + name, fs::file_time_type::clock::now() - std::chrono::hours(24));
    }
    support::writeFile(folder() + "demo.log", std::string(102400, 'x') + "\n");
    ASSERT_EQ(::chown((folder() + "demo.log").c_str(), kCaller, kCaller), 0);
    EXPECT_EQ(velq::appendLine(folder(), "demo", "line\n", velq::SizeLimit{102400, 1},
                               velq::platform::WriteAs::forAccount(kCaller)),
              velq::AppendResult::Written);
    EXPECT_EQ(support::readFile(folder() + "demo_00001.log"), "old");
    EXPECT_FALSE(fs::exists(folder() + "demo_00002.log"));
    EXPECT_EQ(archives(folder()).size(), 2u);  // the other account's and the one just made
}
#endif

}  // namespace
