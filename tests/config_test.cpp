// Where the configuration lives and what its folders, levels and limit resolve to.
#include "core/settings.h"

#include "test_support.h"

namespace {

using support::kSep;

// {S} is the native separator, {O} the other one.
std::string native(std::string text) {
    const std::string other = kSep == "/" ? "\\" : "/";
    // The first pair spells out its type so that the list's type can be deduced; the second
    // converts to it. The inner loop ends because no replacement contains a token. Where the
    // native separator is a slash, D:{O}logs{S} becomes D:\logs/.
    for (auto [token, value] : {std::pair<std::string, std::string>{"{S}", kSep}, {"{O}", other}})
        for (std::size_t at; (at = text.find(token)) != std::string::npos;) text.replace(at, token.size(), value);
    return text;
}

struct FolderCase {
    // Also the suffix of the generated test's name, so it must be unique in its table and hold
    // only letters, digits and underscores.
    const char* name;
    const char* logPath;  // nullptr: key absent
    const char* dirName;  // nullptr: key absent
    // Expected folders with the tokens still in them. An empty string stands for a folder that is
    // not configured.
    const char* forLogFmt;
    const char* forLogFmtEx;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FolderCase. Failures then show the case name instead of raw bytes.
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }


using Rule = velq::SettingsRule;

class SettingsFixture : public support::LoggerFixture {
protected:
    // Reads the settings anew on each call, so a test can rewrite the file and read again with the
    // same state.
    velq::Settings read(const std::string& app, Rule rule) { return velq::readSettings(velq::configFilePath(state), app, rule); }
};

// The fixture already brings in the GoogleTest base class, so only the parameter interface is
// added; TestWithParam would bring in a second one.
class FolderTest : public SettingsFixture, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(FolderTest, ResolvesLikeTheTable) {
    const FolderCase& c = GetParam();
    std::string ini = "[PublicConfig]\n";
    // A null pointer leaves the key out, while an empty string writes the key with nothing after
    // the equals sign. The table tells the two apart: with DirName=App, a blank root gives logFmt
    // the folder App, an absent one gives it none.
    if (c.logPath) ini += "LogPath=" + native(c.logPath) + "\n";
    ini += "[App]\n";
    if (c.dirName) ini += "DirName=" + native(c.dirName) + "\n";
    writeConfig(ini);
    const velq::Settings fmt = read("App", Rule::Process), ex = read("App", Rule::Application);
    EXPECT_EQ(fmt.folderConfigured ? fmt.folder : "", native(c.forLogFmt));
    EXPECT_EQ(ex.folderConfigured ? ex.folder : "", native(c.forLogFmtEx));
    // Without a configured folder the rules fall back differently: Process adds a VELQlog folder
    // below the fallback root, Application uses the root itself.
    EXPECT_EQ(fmt.folder, fmt.folderConfigured ? native(c.forLogFmt) : fallbackRootFolder() + "VELQlog" + kSep);
    EXPECT_EQ(ex.folder, ex.folderConfigured ? native(c.forLogFmtEx) : fallbackRootFolder());
}

// The rules part in two places. Process takes the word empty, in the capitals tried here, as no
// value, while Application uses it as a folder name: D:{S}logs with Empty gives D:{S}logs{S}
// against D:{S}logs{S}Empty{S}. With a blank root Process still uses the directory name, as a
// relative folder, and Application configures nothing. Both add a native separator unless one
// already ends the text, so a root ending in the other separator gets a second one.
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


class LevelTest : public SettingsFixture, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LevelTest, ReadsLikeTheTable) {
    std::string ini = "[App]\n";
    // As with the folders, null omits the key and an empty string writes it blank; both then read
    // as the rule's default.
    if (GetParam().value) ini += std::string("LogLevel=") + GetParam().value + "\n";
    writeConfig(ini);
    EXPECT_EQ(read("App", Rule::Process).level, GetParam().forLogFmt);
    EXPECT_EQ(read("App", Rule::Application).level, GetParam().forLogFmtEx);
}

// Process ignores capitals and gives 0 for an absent, blank or unknown word. Application wants the
// exact lower-case word and gives 1 for anything else, so Trace reads as 3 against 1.
INSTANTIATE_TEST_SUITE_P(Table, LevelTest,
                         ::testing::Values(LevelCase{"trace", "trace", 3, 3}, LevelCase{"warning", "warning", 2, 2},
                                           LevelCase{"error", "error", 1, 1}, LevelCase{"Trace", "Trace", 3, 1},
                                           LevelCase{"WARNING", "WARNING", 2, 1}, LevelCase{"absent", nullptr, 0, 1},
                                           LevelCase{"blank", "", 0, 1}, LevelCase{"other_word", "debug", 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

class ConfigTest : public SettingsFixture {};

// What LogFileMaxSize reads as, and the limit each rule then holds a file to in a process that
// has read none before; logFmt's 0 sets none, and the floor's reason is named.
using Floored = velq::SizeSetting::Floored;
struct SizeCase {
    // Null works only in the first row: no step deletes the file, so once a row has written one,
    // later rows would find it.
    const char* value;  // nullptr: no file at all
    uint32_t read;
    uint64_t forLogFmt, forLogFmtEx;
    // True only where the value reads as 0, which includes text that is no number.
    bool logFmtKeeps;
    Floored logFmtFloored, logFmtExFloored;
};

// Process takes the value as unsigned, Application refuses what would be negative in 32 signed
// bits. So 3000000000, which is -1294967296 when signed, stands as it is for logFmt and drops to
// 102400 for logFmtEx, with Negative as the reason. The rows 2147483647 and 3000000000 lie on
// either side of that border.
TEST_F(ConfigTest, MaxFileSizeUnderEachRule) {
    const SizeCase cases[] = {{nullptr, 1048576, 1048576, 1048576, false, Floored::No, Floored::No},
                              {"0", 0, 1048576, 102400, true, Floored::No, Floored::BelowFloor},
                              {"abc", 0, 1048576, 102400, true, Floored::No, Floored::BelowFloor},
                              {"5000", 5000, 102400, 102400, false, Floored::BelowFloor, Floored::BelowFloor},
                              {"102400", 102400, 102400, 102400, false, Floored::No, Floored::No},
                              {"200000", 200000, 200000, 200000, false, Floored::No, Floored::No},
                              {"2147483647", 2147483647u, 2147483647u, 2147483647u, false, Floored::No, Floored::No},
                              {"3000000000", 3000000000u, 3000000000u, 102400, false, Floored::No, Floored::Negative},
                              {"-1", 4294967295u, 4294967295u, 102400, false, Floored::No, Floored::Negative}};
    for (const SizeCase& c : cases) {
        if (c.value) writeConfig(std::string("[PublicConfig]\nLogFileMaxSize=") + c.value + "\n");
        const velq::Settings fmt = read("App", Rule::Process), ex = read("App", Rule::Application);
        const std::string what = c.value ? c.value : "no file";
        EXPECT_EQ(fmt.size.read, c.read) << what;
        EXPECT_EQ(ex.size.read, c.read) << what;
        // Called without an argument, heldTo answers for a process with no limit in force yet, so
        // a kept 0 comes out as the default 1048576.
        EXPECT_EQ(fmt.size.limit.heldTo(), c.forLogFmt) << what;
        EXPECT_EQ(ex.size.limit.heldTo(), c.forLogFmtEx) << what;
        EXPECT_EQ(fmt.size.limit.keepsInForce(), c.logFmtKeeps) << what;
        EXPECT_FALSE(ex.size.limit.keepsInForce()) << what;
        EXPECT_EQ(fmt.size.floored, c.logFmtFloored) << what;
        EXPECT_EQ(ex.size.floored, c.logFmtExFloored) << what;
    }
}

// A 0 keeps what is in force, floored; a limit replaces it.
TEST(SizeLimitSet, HeldToAfterWhatWasInForce) {
    EXPECT_EQ(velq::SizeLimitSet::keepInForce().heldTo(200000), 200000u);
    // Keeping is no way round the floor: 5000 already in force is raised as a new 5000 would be.
    EXPECT_EQ(velq::SizeLimitSet::keepInForce().heldTo(5000), velq::kSmallestSizeLimit);
    EXPECT_EQ(velq::SizeLimitSet::keepInForce().heldTo(), velq::kDefaultSizeLimit);
    // The 200000 in force plays no part once a limit is given; 5000 replaces it and is then
    // floored.
    EXPECT_EQ(velq::SizeLimitSet::limit(5000).heldTo(200000), velq::kSmallestSizeLimit);
    EXPECT_EQ(velq::SizeLimitSet::limit(0).heldTo(200000), velq::kSmallestSizeLimit) << "a limit of 0 is no keep";
    EXPECT_EQ(velq::SizeLimitSet::limit(300000).heldTo(200000), 300000u);
}

TEST_F(ConfigTest, MissingFileGivesTheDefaults) {
    const velq::Settings fmt = read("App", Rule::Process), ex = read("App", Rule::Application);
    EXPECT_FALSE(fmt.folderConfigured);
    EXPECT_FALSE(ex.folderConfigured);
    EXPECT_EQ(fmt.level, 0);
    EXPECT_EQ(ex.level, 1);
    // The level alone cannot show that the key is missing, since Application also gives 1 for a
    // configured error. This flag tells them apart.
    EXPECT_FALSE(fmt.levelConfigured || ex.levelConfigured);
}

TEST_F(ConfigTest, ConfigPathIsComputedOnce) {
    const std::string first = tmp.folder() + "pf" + kSep + "VELQClient" + kSep + "Common" + kSep + "VELQClientLog.ini";
    // This first call fixes the path in state, so it has to come before the folder is changed
    // below.
    EXPECT_EQ(velq::configFilePath(state), first);
    testhost::setProgramFiles(tmp.folder() + "elsewhere");
    EXPECT_EQ(velq::configFilePath(state), first);
    // The computed path is held in the LoggerState and not in a static, so a fresh state sees the
    // new folder.
    velq::LoggerState other;  // another process computes its own
    EXPECT_EQ(velq::configFilePath(other), tmp.folder() + "elsewhere" + kSep + "VELQClient" + kSep + "Common" + kSep +
                                               "VELQClientLog.ini");
}

TEST_F(ConfigTest, UnknownProgramFilesFolderGivesPathFromDriveRoot) {
    // Has to precede the first configFilePath call on this state, which would otherwise keep the
    // earlier folder.
    testhost::setProgramFiles("");
    EXPECT_EQ(velq::configFilePath(state), kSep + "VELQClient" + kSep + "Common" + kSep + "VELQClientLog.ini");
}

TEST_F(ConfigTest, FallbackRootAndProcessName) {
    EXPECT_EQ(velq::fallbackRoot(), fallbackRootFolder());
    // Unlike the configuration path, the fallback root is worked out on each call, so the change
    // shows at once. With no system root the result is a relative folder.
    testhost::setSystemRoot("");
    EXPECT_EQ(velq::fallbackRoot(), "VELQROOT" + kSep);
    // Tied to the name of the test executable, so renaming that target means changing this text.
    // The suffix stays part of the name.
    EXPECT_EQ(velq::processName(), std::string("velqlog_tests") + support::kExeSuffix);
}

TEST(PathParts, NameAndFolder) {
    struct Case {
        std::string path, name, folder;
    };
    // The cut falls after the last separator, which stays with the folder, so folder plus name
    // gives back the path. A path that ends in a separator has an empty name.
    const Case cases[] = {{"plain.exe", "plain.exe", ""},
                          {"a" + kSep + "b.log", "b.log", "a" + kSep},
                          {kSep + "x" + kSep + "y" + kSep, "", kSep + "x" + kSep + "y" + kSep},
                          {kSep, "", kSep},
                          {"", "", ""}};
    for (const Case& c : cases) {
        EXPECT_EQ(velq::platform::nameOf(c.path), c.name) << c.path;
        EXPECT_EQ(velq::platform::folderOf(c.path), c.folder) << c.path;
    }
}

TEST_F(ConfigTest, EmptyApplicationNameReadsTheTopOfTheFile) {
    // DirName and LogLevel must stand before the first section header, because an empty
    // application name reads the keys that belong to no section. LogPath still comes from
    // PublicConfig, which gives logs, then top.
    writeConfig("DirName=top\nLogLevel=trace\n[PublicConfig]\nLogPath=" + tmp.folder() + "logs\n");
    const velq::Settings top = read("", Rule::Process);
    EXPECT_EQ(top.folder, tmp.folder() + "logs" + kSep + "top" + kSep);
    EXPECT_TRUE(top.dirNameUsed);
    EXPECT_EQ(top.level, 3);
}

}  // namespace
