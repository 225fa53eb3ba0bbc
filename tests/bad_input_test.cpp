// Bad input, bad configuration and a bad file system: every call returns, nothing crashes, and
// what could be written is written.
#include <algorithm>
#include <cwchar>
#include <fstream>
#include <random>
#include <thread>

#include "auxiliary/auxiliary.h"
#include "core/settings.h"
#include "perapp/log_fmt_ex.h"
#include "record/log_fmt.h"
#include "record/record_line.h"
#include "test_support.h"

#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using support::kSep;
namespace fs = std::filesystem;

class BadInputTest : public support::LoggerFixture {
protected:
    void SetUp() override {
        state.core.appName = "App";
        configure(tmp.folder() + "logs");
    }
    void configure(const std::string& logPath, const std::string& more = "") {
        writeConfig("[PublicConfig]\nLogPath=" + logPath + "\n" + more + "[App]\nDirName=app\nLogLevel=trace\n");
    }
    std::string folder() const { return tmp.folder() + "logs" + kSep + "app" + kSep; }
    template <typename... Args>
    void record(const char* logName, const char* source, const char* format, Args... args) {
        velq::logFmt(state, {logName, source, 1, "Fn", 1, 0}, format, args...);
    }
    std::vector<std::string> messages(const std::string& file) { return support::messages(file); }
};

TEST_F(BadInputTest, TenMebibyteMessageIsOneWholeLine) {
    const std::string big(10 << 20, 'm');
    record("demo", "main.cpp", "%s", big.c_str());
    record("demo", "main.cpp", "%s", "after");
    EXPECT_EQ(messages(folder() + "demo_00001.log"), std::vector<std::string>{big + "]"});  // past the limit
    EXPECT_EQ(messages(folder() + "demo.log"), std::vector<std::string>{"after]"});
}

// A lone surrogate: no multibyte text holds it, so the C runtime refuses the format.
const wchar_t kUnencodable[] = {static_cast<wchar_t>(0xD800), 0};

TEST_F(BadInputTest, FormatThatCannotBeAppliedLosesOnlyItsOwnRecord) {
    record("demo", "main.cpp", "%s", "before");
    record("demo", "main.cpp", "%ls", kUnencodable);
    record("demo", "main.cpp", "%s", "after");
    std::vector<std::string> expected{"before]", "after]"};
    // A C runtime that does format it writes what it made of it, as for any record.
    if (auto text = support::formatted("%ls", kUnencodable)) expected.insert(expected.begin() + 1, *text + "]");
    EXPECT_EQ(messages(folder() + "demo.log"), expected);
}

TEST_F(BadInputTest, FormatThatCannotBeAppliedStillArchivesAFullFile) {
    if (support::formatted("%ls", kUnencodable)) GTEST_SKIP() << "this C runtime formats a lone surrogate";
    configure(tmp.folder() + "logs", "LogFileMaxSize=5000\n");
    const std::string full(velq::kSmallestSizeLimit, 'f');
    support::writeFile(folder() + "demo.log", full);
    record("demo", "main.cpp", "%ls", kUnencodable);
    EXPECT_EQ(support::readFile(folder() + "demo_00001.log"), full);
    EXPECT_FALSE(fs::exists(folder() + "demo.log")) << "the lost record starts no new file";
    record("demo", "main.cpp", "%s", "after");
    EXPECT_EQ(messages(folder() + "demo.log"), std::vector<std::string>{"after]"});
}

TEST_F(BadInputTest, HighBytesStayAndLineBreaksGo) {
    record("demo", "main.cpp", "%s", "\x80\xff\r\n\xe9\r\r\n\n|");
    EXPECT_EQ(messages(folder() + "demo.log"), std::vector<std::string>{"\x80\xff\xe9|]"});
}

TEST_F(BadInputTest, OddLogAndSourceNames) {
    const std::string longSource(100000, 's');
    record("", "", "%s", "empty names");
    record("demo", (kSep + kSep).c_str(), "%s", "separators only");
    record("demo", longSource.c_str(), "%s", "long source");
    record(("missing" + kSep + "sub").c_str(), "main.cpp", "%s", "lost: its folder does not exist");
    EXPECT_EQ(messages(folder() + ".log"), std::vector<std::string>{"empty names]"});
    auto lines = support::readLines(folder() + "demo.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[(1)] [Fn] [separators only]"), std::string::npos);
    EXPECT_NE(lines[1].find("[" + longSource + "(1)]"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder() + "missing"));
}

TEST_F(BadInputTest, ConfigurationThatIsNoFile) {
    fs::remove(configFile());
    fs::create_directories(configFile());  // a folder where the file should be
    record("demo", "main.cpp", "%s", "level 0 drops errors");
    EXPECT_EQ(state.record.logFolder, fallbackRootFolder() + "VELQlog" + kSep);
    EXPECT_EQ(state.record.configuredLevel, 0);
    EXPECT_EQ(state.record.maxFileSize, 1048576u);
}

TEST_F(BadInputTest, BinaryConfigurationIsReadWithoutHarm) {
    std::mt19937 random(42);
    std::string garbage(1 << 20, '\0');
    for (char& c : garbage) c = static_cast<char>(random());
    writeConfig(garbage);
    record("demo", "main.cpp", "%s", "x");
    writeConfig(garbage + "\n[PublicConfig]\nLogPath=" + tmp.folder() + "logs\n[App]\nDirName=app\nLogLevel=trace\n");
    testhost::setTick(200000);
    record("demo", "main.cpp", "%s", "after garbage");
    EXPECT_EQ(messages(folder() + "demo.log").back(), "after garbage]");
}

TEST_F(BadInputTest, FiftyMebibyteConfigurationStillFindsItsKeys) {
    std::string filler;
    filler.reserve(50u << 20);
    for (int i = 0; filler.size() < (50u << 20); ++i) filler += "[S" + std::to_string(i) + "]\nKey=" + std::string(80, 'v') + "\n";
    writeConfig(filler + "[PublicConfig]\nLogPath=" + tmp.folder() + "logs\n[App]\nDirName=app\nLogLevel=trace\n");
    record("demo", "main.cpp", "%s", "found");
    EXPECT_EQ(messages(folder() + "demo.log"), std::vector<std::string>{"found]"});
}

TEST_F(BadInputTest, OverlongValuesAreCut) {
    const std::string longDir(400, 'd');
    writeConfig("[PublicConfig]\nLogPath=" + tmp.folder() + "logs\n[App]\nDirName=" + longDir + "\nLogLevel=trace" +
                std::string(300, ' ') + "x\n");
    const velq::Settings read = velq::readSettings(velq::configFilePath(state), "App", velq::SettingsRule::Process);
    EXPECT_EQ(read.folder, tmp.folder() + "logs" + kSep + std::string(259, 'd') + kSep);
    EXPECT_EQ(read.level, 0);  // "trace   ...x" is no level word
}

TEST_F(BadInputTest, OddSizeLimits) {
    const std::pair<const char*, uint32_t> cases[] = {
        {"LogFileMaxSize=abc\n", 200000},        // reads as 0: the limit stays
        {"LogFileMaxSize=99999999999\n", 1215752191u},  // wraps as the profile functions do
        {"LogFileMaxSize=-1\n", 4294967295u}};
    uint32_t tick = 100000;
    for (auto [line, limit] : cases) {
        state.record.maxFileSize = 200000;
        configure(tmp.folder() + "logs", line);
        testhost::setTick(tick += 6000);
        record("demo", "main.cpp", "%s", "x");
        EXPECT_EQ(state.record.maxFileSize, limit) << line;
    }
}

TEST_F(BadInputTest, FolderThatCannotBeCreated) {
    const std::string blocker = "a file where the folder should be";
    support::writeFile(tmp.path() / "logs", blocker);
    const std::vector<std::string> before = support::filesUnder(tmp.path());
    record("demo", "main.cpp", "%s", "dropped");
    record("demo", "main.cpp", "%s", "dropped again");
    EXPECT_EQ(support::readFile(tmp.path() / "logs"), blocker);
    EXPECT_EQ(support::filesUnder(tmp.path()), before) << "nothing is written anywhere else";
    // The records are dropped, not the process's settings: once the folder can be made, it is.
    fs::remove(tmp.path() / "logs");
    record("demo", "main.cpp", "%s", "written");
    EXPECT_EQ(messages(folder() + "demo.log"), std::vector<std::string>{"written]"});
}

TEST_F(BadInputTest, ReadOnlyLogFileKeepsWhatItHas) {
    record("demo", "main.cpp", "%s", "first");
    const std::string before = support::readFile(folder() + "demo.log");
    fs::permissions(folder() + "demo.log", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
#ifdef _WIN32
    if (std::ofstream(folder() + "demo.log", std::ios::app)) {
        fs::permissions(folder() + "demo.log", fs::perms::owner_write, fs::perm_options::add);
        GTEST_SKIP() << "this account writes read-only files (Wine run as root)";
    }
    record("demo", "main.cpp", "%s", "second");
#else
    // Refused for an account that may not write it: root may write any file.
    fs::permissions(tmp.path(), fs::perms(0755));
    ASSERT_EQ(support::runUnprivileged([&] { record("demo", "main.cpp", "%s", "second"); }), 0);
#endif
    fs::permissions(folder() + "demo.log", fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(support::readFile(folder() + "demo.log"), before);
}

using support::filesUnder;

template <typename... Args>
void recordEx(velq::LoggerState& state, const char* app, const char* logName, const char* format, Args... args) {
    support::logFmtEx(state, app, {logName, "main.cpp", 1, "Fn", 1, 0}, format, args...);
}

TEST_F(BadInputTest, LogNamesThatLeaveTheirFolderAreDropped) {
    fs::create_directories(tmp.path() / "logs" / "app" / "sub");
    fs::create_directories(tmp.path() / "outside");
    const std::vector<std::string> before = filesUnder(tmp.path());
    const char* const leaving[] = {"../outside/x", "..", "sub/../../x", "sub\\..\\..\\x", "/abs", "\\abs",
                                   "C:x", "name:stream", "tab\there", "new\nline", "del\x7f"};
    for (const char* name : leaving) {
        record(name, "main.cpp", "%s", "logFmt");
        recordEx(state, "App", name, "%s", "logFmtEx");
        velq::logOneItem(state, "App", name, "logOneItem");
        EXPECT_EQ(filesUnder(tmp.path()), before) << name;
    }
    // An inner separator still names a sub-folder, and dots inside a name are no component.
    record("sub/inner", "main.cpp", "%s", "kept");
    record("a..b", "main.cpp", "%s", "kept too");
    EXPECT_EQ(messages(folder() + "sub" + kSep + "inner.log"), std::vector<std::string>{"kept]"});
    EXPECT_EQ(messages(folder() + "a..b.log"), std::vector<std::string>{"kept too]"});
}

TEST_F(BadInputTest, NullTextOrDataDropsOnlyThatRecord) {
    state.core.lockHandle = velq::platform::openNamedLock(velq::processLockName("NullArgs" + std::to_string(velq::platform::processId())));
    const std::vector<std::string> before = filesUnder(tmp.path());
    const velq::CallSite nullName{nullptr, "main.cpp", 1, "Fn", 1, 0};
    velq::logFmt(state, nullName, "%s", "no name");
    record("demo", "main.cpp", nullptr);
    recordEx(state, nullptr, "demo", "%s", "no app");
    recordEx(state, "App", nullptr, "%s", "no name");
    recordEx(state, "App", "demo", nullptr);
    velq::logOneItem(state, "App", nullptr, "no name");
    velq::logStringArray(state, nullName, "caption", {"a"});
    velq::logVectoruchar(state, {"demo", "main.cpp", 1, "Fn", 0, 0}, "caption", nullptr, 4);
    EXPECT_EQ(filesUnder(tmp.path()), before);
    // The lock is free again (asked from another thread: it is recursive for its owner) and later
    // records are written.
    ASSERT_TRUE(state.core.lockHandle);
    std::thread([&] {
        EXPECT_EQ(velq::platform::waitFor(*state.core.lockHandle, 0), velq::platform::WaitResult::Acquired);
        velq::platform::release(*state.core.lockHandle);
    }).join();
    record("demo", "main.cpp", "%s", "after");
    EXPECT_EQ(messages(folder() + "demo.log"), std::vector<std::string>{"after]"});
}

#ifndef _WIN32
// A full disk, for real: a tiny tmpfs in a private mount namespace of a child process.
TEST_F(BadInputTest, FullDiskThenSpaceFreedStartsANewLine) {
    const fs::path mountPoint = tmp.path() / "small";
    const fs::path copy = tmp.path() / "copy.log";
    fs::create_directories(mountPoint);
    configure(mountPoint.string());
    pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=16k") != 0)
            _exit(77);
        record("demo", "main.cpp", "%s", "before");
        {
            std::ofstream filler(mountPoint / "filler", std::ios::binary);
            std::string block(512, 'f');
            while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
            }
        }
        for (int i = 0; i < 60; ++i) record("demo", "main.cpp", "full %d %s", i, std::string(100, 'z').c_str());
        fs::remove(mountPoint / "filler");
        record("demo", "main.cpp", "%s", "after");
        fs::copy_file(mountPoint / "app" / "demo.log", copy);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto lines = support::readLines(copy);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines.front().find("[before]"), std::string::npos);
    auto records = [](const std::string& line) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = line.find("<<===>>", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    const std::string& last = lines.back();
    EXPECT_EQ(last.rfind("[2024-03-05 14:07:09.042] [loglevel=", 0), 0u) << last;
    EXPECT_EQ(last.substr(last.size() - 7), "[after]") << last;
    EXPECT_EQ(records(last), 1u) << "the record after the full disk must start a line of its own: " << last;
    for (const auto& line : lines) EXPECT_EQ(records(line), 1u) << line;
}
#endif

}  // namespace
