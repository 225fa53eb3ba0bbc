// The settings cache and logFmtEx.
#include "perapp/log_fmt_ex.h"
#include "perapp/settings_cache.h"

#include <climits>
#include <cstdarg>

#include "core/settings.h"
#include "record/log_file.h"
#include "record/record_line.h"
#include "test_support.h"

namespace {

using support::kSep;
namespace fs = std::filesystem;

// Applications are told apart by their exact names; the size limit is the one last read by any
// of them, as it is one setting of the whole file.
TEST(SettingsCache, ApplicationsByExactNameAndOneSharedLimit) {
    velq::SettingsCache cache;
    EXPECT_EQ(cache.find("A"), nullptr);
    cache.store("A", {"a/", 3}, 200000);
    cache.store("a", {"lower/", 1}, 300000);
    ASSERT_NE(cache.find("A"), nullptr);
    EXPECT_EQ(cache.find("A")->folder, "a/");
    EXPECT_EQ(cache.find("A")->level, 3);
    EXPECT_EQ(cache.find("a")->folder, "lower/");
    EXPECT_EQ(cache.find("B"), nullptr);
    EXPECT_EQ(cache.sizeLimit(), 300000u);
    cache.store("A", {"again/", 2}, 102400);
    EXPECT_EQ(cache.find("A")->folder, "again/");
    EXPECT_EQ(cache.sizeLimit(), 102400u);
}

class LogFmtExTest : public support::LoggerFixture {
protected:
    void SetUp() override { configure(""); }
    void configure(const std::string& publicKeys) {
        writeConfig("[PublicConfig]\nLogPath=" + tmp.folder() + "logs\n" + publicKeys +
                    "[A]\nDirName=a\nLogLevel=trace\n[B]\nDirName=b\nLogLevel=warning\n");
    }
    std::string folderOf(const char* app) const { return tmp.folder() + "logs" + kSep + app + kSep; }

    void record(const char* app, int32_t level, const char* message) {
        velq::CallSite site{"demo", "main.cpp", 7, "Fn", level, 0};
        call(app, site, "%s", message);
    }
    template <typename... Args>
    void call(const char* app, const velq::CallSite& site, const char* format, Args... args) {
        support::logFmtEx(state, app, site, format, args...);
    }
    std::vector<std::string> messages(const fs::path& file) { return support::messages(file); }
};

TEST_F(LogFmtExTest, EachApplicationWritesIntoItsOwnFolderAtItsOwnLevel) {
    record("A", 3, "a trace");
    record("B", 3, "b trace");  // B keeps warnings and errors only
    record("B", 2, "b notice");
    EXPECT_EQ(messages(folderOf("a") + "demo.log"), std::vector<std::string>{"a trace]"});
    EXPECT_EQ(messages(folderOf("b") + "demo.log"), std::vector<std::string>{"b notice]"});
}

TEST_F(LogFmtExTest, ApplicationNotServedYetIsReadAtOnce) {
    record("A", 1, "a");               // refreshes for A
    record("B", 1, "b right after");   // within 5000 ms: B was never served, so it is read now
    EXPECT_EQ(state.perApp.refreshTick, 100000u);
    EXPECT_EQ(messages(folderOf("b") + "demo.log"), std::vector<std::string>{"b right after]"});
}

TEST_F(LogFmtExTest, CacheServesFor5000msThenTheFileIsReadAgain) {
    record("A", 3, "first");
    writeConfig("[PublicConfig]\nLogPath=" + tmp.folder() + "logs\n[A]\nDirName=a\nLogLevel=error\n");
    testhost::setTick(105000);
    record("A", 3, "cached");
    testhost::setTick(105001);
    record("A", 3, "refreshed away");
    EXPECT_EQ(messages(folderOf("a") + "demo.log"), (std::vector<std::string>{"first]", "cached]"}));
    record("A", 1, "error still kept");
    EXPECT_EQ(messages(folderOf("a") + "demo.log"), (std::vector<std::string>{"first]", "cached]", "error still kept]"}));
}

// The refresh goes to whichever call finds the interval passed; an application already served
// keeps what it was given until one of its own calls takes a refresh.
TEST_F(LogFmtExTest, ServedApplicationKeepsItsSettingsWhileRefreshesGoToOthers) {
    record("A", 3, "a trace");  // takes the first refresh
    writeConfig("[PublicConfig]\nLogPath=" + tmp.folder() + "logs\n[A]\nDirName=a\nLogLevel=error\n"
                "[B]\nDirName=b\nLogLevel=trace\n");
    testhost::setTick(106000);
    record("B", 3, "b takes the refresh");
    EXPECT_EQ(state.perApp.refreshTick, 106000u);
    record("A", 3, "a still trace");
    EXPECT_EQ(messages(folderOf("a") + "demo.log"), (std::vector<std::string>{"a trace]", "a still trace]"}));
    testhost::setTick(111001);
    record("A", 3, "a refreshed away");
    EXPECT_EQ(messages(folderOf("a") + "demo.log").size(), 2u);
    EXPECT_EQ(messages(folderOf("b") + "demo.log"), std::vector<std::string>{"b takes the refresh]"});
}

TEST_F(LogFmtExTest, FallbackRootHasNoSubfolderAndKeepsItsArchives) {
    writeConfig("[PublicConfig]\nLogFileMaxSize=5000\n[C]\nLogLevel=trace\n");
    const std::string fallback = fallbackRootFolder();
    support::writeFile(fallback + "demo.log", std::string(velq::kSmallestSizeLimit, 'f'));
    record("C", 1, "fallback");
    EXPECT_EQ(fs::file_size(fallback + "demo_00001.log"), velq::kSmallestSizeLimit);
    EXPECT_EQ(messages(fallback + "demo.log"), std::vector<std::string>{"fallback]"});
}

// The limit is read as a signed number and floored: 3000000000 reads as negative.
TEST_F(LogFmtExTest, SizeLimitIsFlooredAsASignedNumber) {
    const std::pair<const char*, uint32_t> cases[] = {
        {"", 1048576}, {"LogFileMaxSize=5000\n", 102400}, {"LogFileMaxSize=0\n", 102400},
        {"LogFileMaxSize=3000000000\n", 102400}};
    uint32_t tick = 100000;
    for (auto [keys, limit] : cases) {
        SCOPED_TRACE(keys);
        configure(keys);
        testhost::setTick(tick += 6000);
        const std::string log = folderOf("a") + "demo.log";
        fs::remove_all(folderOf("a"));
        support::writeFile(log, std::string(limit - 1, 'f'));
        record("A", 1, "below");
        EXPECT_FALSE(fs::exists(folderOf("a") + "demo_00001.log"));
        support::writeFile(log, std::string(limit, 'f'));
        record("A", 1, "at");
        EXPECT_EQ(fs::file_size(folderOf("a") + "demo_00001.log"), limit);
    }
}

TEST_F(LogFmtExTest, ArchiveNumbersContinueAfterThoseTaken) {
    support::writeFile(folderOf("a") + "demo_00001.log", "1");
    support::writeFile(folderOf("a") + "demo_00002.log", "2");
    support::writeFile(folderOf("a") + "demo.log", std::string(1048576, 'f'));
    record("A", 1, "x");
    EXPECT_TRUE(fs::exists(folderOf("a") + "demo_00003.log"));
}

TEST_F(LogFmtExTest, NeedsNoInitAndSurvivesTerminate) {
    record("A", 1, "no init");
    velq::initialise(state, "Other");
    velq::terminate(state);
    record("A", 1, "after terminate");
    EXPECT_EQ(messages(folderOf("a") + "demo.log"), (std::vector<std::string>{"no init]", "after terminate]"}));
}

TEST_F(LogFmtExTest, LineMatchesLogFmtsLine) {
    const std::string source = "x" + kSep + "main.cpp";
    velq::CallSite site{"demo", source.c_str(), 7, "Fn", 2, 0x2a};
    call("A", site, "n=%d", 5);
    EXPECT_EQ(support::readLines(folderOf("a") + "demo.log"),
              std::vector<std::string>{support::pinnedLine("notice", 0x2a, "main.cpp", 7, "Fn", "n=5")});
}

}  // namespace
