// Where the configuration lives and what its folders, levels and limit resolve to.
#include "core/config.h"

#include "test_support.h"

namespace {

using support::kSep;

// {S} is the native separator, {O} the other one.
std::string native(std::string text) {
    const std::string other = kSep == "/" ? "\\" : "/";
    for (auto [token, value] : {std::pair<std::string, std::string>{"{S}", kSep}, {"{O}", other}})
        for (std::size_t at; (at = text.find(token)) != std::string::npos;) text.replace(at, token.size(), value);
    return text;
}

struct FolderCase {
    const char* name;
    const char* logPath;  // nullptr: key absent
    const char* dirName;  // nullptr: key absent
    const char* forLogFmt;
    const char* forLogFmtEx;
};
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }


class FolderTest : public support::LoggerFixture, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(FolderTest, ResolvesLikeTheTable) {
    const FolderCase& c = GetParam();
    std::string ini = "[PublicConfig]\n";
    if (c.logPath) ini += "LogPath=" + native(c.logPath) + "\n";
    ini += "[App]\n";
    if (c.dirName) ini += "DirName=" + native(c.dirName) + "\n";
    writeConfig(ini);
    state.appName = "App";
    EXPECT_EQ(velq::resolveLogDirectory(state), native(c.forLogFmt));
    EXPECT_EQ(velq::resolveAppLogDirectory(state, "App"), native(c.forLogFmtEx));
}

INSTANTIATE_TEST_SUITE_P(
    Table, FolderTest,
    ::testing::Values(
        FolderCase{"absent_root", nullptr, "App", "", ""},
        FolderCase{"root_word_empty_in_capitals", "EMPTY", "App", "", "EMPTY{S}App{S}"},
        FolderCase{"root_and_dir", "D:{S}logs", "App", "D:{S}logs{S}App{S}", "D:{S}logs{S}App{S}"},
        FolderCase{"root_with_separator_no_dir", "D:{S}logs{S}", nullptr, "D:{S}logs{S}", "D:{S}logs{S}"},
        FolderCase{"root_ending_in_other_separator", "D:{O}logs{O}", nullptr, "D:{O}logs{O}{S}", "D:{O}logs{O}{S}"},
        FolderCase{"blank_root_with_dir", "", "App", "App{S}", ""},
        FolderCase{"blank_root_no_dir", "", nullptr, "", ""},
        FolderCase{"dir_word_empty_capitalised", "D:{S}logs", "Empty", "D:{S}logs{S}", "D:{S}logs{S}Empty{S}"},
        FolderCase{"blank_dir", "D:{S}logs", "", "D:{S}logs{S}", "D:{S}logs{S}"},
        FolderCase{"dir_with_separator", "D:{S}logs", "App{S}", "D:{S}logs{S}App{S}", "D:{S}logs{S}App{S}"}),
    [](const auto& info) { return std::string(info.param.name); });

struct LevelCase {
    const char* name;
    const char* value;  // nullptr: key absent
    int32_t forLogFmt;
    int32_t forLogFmtEx;
};
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }


class LevelTest : public support::LoggerFixture, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LevelTest, ReadsLikeTheTable) {
    std::string ini = "[App]\n";
    if (GetParam().value) ini += std::string("LogLevel=") + GetParam().value + "\n";
    writeConfig(ini);
    state.appName = "App";
    EXPECT_EQ(velq::readLogLevel(state), GetParam().forLogFmt);
    EXPECT_EQ(velq::readAppLogLevel(state, "App"), GetParam().forLogFmtEx);
}

INSTANTIATE_TEST_SUITE_P(Table, LevelTest,
                         ::testing::Values(LevelCase{"trace", "trace", 3, 3}, LevelCase{"warning", "warning", 2, 2},
                                           LevelCase{"error", "error", 1, 1}, LevelCase{"Trace", "Trace", 3, 1},
                                           LevelCase{"WARNING", "WARNING", 2, 1}, LevelCase{"absent", nullptr, 0, 1},
                                           LevelCase{"blank", "", 0, 1}, LevelCase{"other_word", "debug", 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

class ConfigTest : public support::LoggerFixture {};

TEST_F(ConfigTest, MaxFileSizeAbsentZeroAndSet) {
    EXPECT_EQ(velq::readMaxFileSize(state), 1048576u);  // no file at all
    writeConfig("[PublicConfig]\nLogFileMaxSize=0\n");
    EXPECT_EQ(velq::readMaxFileSize(state), 0u);
    writeConfig("[PublicConfig]\nLogFileMaxSize=5000\n");
    EXPECT_EQ(velq::readMaxFileSize(state), 5000u);
}

TEST_F(ConfigTest, MissingFileGivesTheDefaults) {
    state.appName = "App";
    EXPECT_EQ(velq::resolveLogDirectory(state), "");
    EXPECT_EQ(velq::resolveAppLogDirectory(state, "App"), "");
    EXPECT_EQ(velq::readLogLevel(state), 0);
    EXPECT_EQ(velq::readAppLogLevel(state, "App"), 1);
}

TEST_F(ConfigTest, ConfigPathIsComputedOnce) {
    const std::string first = tmp.folder() + "pf" + kSep + "VELQClient" + kSep + "Common" + kSep + "VELQClientLog.ini";
    EXPECT_EQ(velq::configFilePath(state), first);
    testhost::setProgramFiles(tmp.folder() + "elsewhere");
    EXPECT_EQ(velq::configFilePath(state), first);
    velq::LoggerState other;  // another process computes its own
    EXPECT_EQ(velq::configFilePath(other), tmp.folder() + "elsewhere" + kSep + "VELQClient" + kSep + "Common" + kSep +
                                               "VELQClientLog.ini");
}

TEST_F(ConfigTest, UnknownProgramFilesFolderGivesPathFromDriveRoot) {
    testhost::setProgramFiles("");
    EXPECT_EQ(velq::configFilePath(state), kSep + "VELQClient" + kSep + "Common" + kSep + "VELQClientLog.ini");
}

TEST_F(ConfigTest, FallbackRootAndProcessName) {
    EXPECT_EQ(velq::fallbackRoot(), fallbackRootFolder());
    testhost::setSystemRoot("");
    EXPECT_EQ(velq::fallbackRoot(), "VELQROOT" + kSep);
    EXPECT_EQ(velq::processName(), std::string("velqlog_tests") + support::kExeSuffix);
    EXPECT_EQ(velq::afterLastSeparator("plain.exe"), "plain.exe");
}

TEST_F(ConfigTest, EmptyApplicationNameReadsTheTopOfTheFile) {
    writeConfig("DirName=top\nLogLevel=trace\n[PublicConfig]\nLogPath=" + tmp.folder() + "logs\n");
    EXPECT_EQ(velq::resolveLogDirectory(state), tmp.folder() + "logs" + kSep + "top" + kSep);
    EXPECT_EQ(velq::readLogLevel(state), 3);
}

}  // namespace
