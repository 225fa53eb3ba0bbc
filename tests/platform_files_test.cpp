// The file tasks of the platform layer: folders, moves that never replace, text-mode writes.
#include <algorithm>

#include "test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using support::kLineEnd;
using support::kSep;
using support::readFile;
using support::TempDir;
using support::writeFile;
namespace fs = std::filesystem;
namespace platform = velq::platform;

TEST(PlatformFiles, MakeFolderPathCreatesUpToTheLastSeparator) {
    TempDir tmp;
    platform::makeFolderPath(tmp.folder() + "a" + kSep + "b" + kSep + "file.log");
    EXPECT_TRUE(fs::is_directory(tmp.path() / "a" / "b"));
    EXPECT_FALSE(fs::exists(tmp.path() / "a" / "b" / "file.log"));
    platform::makeFolderPath(tmp.folder() + "c" + kSep);
    EXPECT_TRUE(fs::is_directory(tmp.path() / "c"));
}

TEST(PlatformFiles, MoveNeverReplacesAnExistingFile) {
    TempDir tmp;
    writeFile(tmp.path() / "from.log", "new");
    writeFile(tmp.path() / "to.log", "old");
    EXPECT_FALSE(platform::moveWithoutReplacing(tmp.folder() + "from.log", tmp.folder() + "to.log"));
    EXPECT_EQ(readFile(tmp.path() / "to.log"), "old");
    EXPECT_EQ(readFile(tmp.path() / "from.log"), "new");
    EXPECT_TRUE(platform::moveWithoutReplacing(tmp.folder() + "from.log", tmp.folder() + "free.log"));
    EXPECT_EQ(readFile(tmp.path() / "free.log"), "new");
    EXPECT_FALSE(fs::exists(tmp.path() / "from.log"));
    EXPECT_FALSE(platform::moveWithoutReplacing(tmp.folder() + "missing.log", tmp.folder() + "other.log"));
}

#ifndef _WIN32
TEST(PlatformFiles, MoveCopiesAcrossFileSystems) {
    TempDir tmp;
    const fs::path shm = fs::path("/dev/shm") / ("velqlog-move-" + std::to_string(platform::processId()));
    struct stat a {}, b {};
    if (::stat("/dev/shm", &a) != 0 || ::stat(tmp.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system here";
    writeFile(shm, std::string(200000, 'x'));
    writeFile(tmp.path() / "taken.log", "old");
    EXPECT_FALSE(platform::moveWithoutReplacing(shm.string(), tmp.folder() + "taken.log"));
    EXPECT_EQ(readFile(tmp.path() / "taken.log"), "old");
    EXPECT_TRUE(platform::moveWithoutReplacing(shm.string(), tmp.folder() + "copied.log"));
    EXPECT_EQ(readFile(tmp.path() / "copied.log"), std::string(200000, 'x'));
    EXPECT_FALSE(fs::exists(shm));
}
#endif

TEST(PlatformFiles, LogFileWritesTextModeAndTellsWhyItDidNotOpen) {
    TempDir tmp;
    const std::string path = tmp.folder() + "t.log";
    {
        platform::LogFile file(path.c_str());
        ASSERT_EQ(file.result(), platform::OpenResult::Opened);
        EXPECT_EQ(file.size(), 0u);
        file.write("a\nb\n", 4);
        file.write("c\n", 2);
        EXPECT_EQ(file.size(), 3 * std::string(kLineEnd).size() + 3);
    }
    EXPECT_EQ(readFile(path), std::string("a") + kLineEnd + "b" + kLineEnd + "c" + kLineEnd);
    {
        platform::LogFile file(path.c_str());
        ASSERT_TRUE(file.truncate());
        EXPECT_EQ(file.size(), 0u);
        file.write("d\n", 2);
    }
    EXPECT_EQ(readFile(path), std::string("d") + kLineEnd);

    fs::create_directories(tmp.path() / "dir.log");
    EXPECT_EQ(platform::LogFile((tmp.folder() + "dir.log").c_str()).result(),
              platform::OpenResult::AccessDenied);
    EXPECT_EQ(platform::LogFile((tmp.folder() + "no" + kSep + "such.log").c_str()).result(),
              platform::OpenResult::Missing);
    EXPECT_EQ(platform::LogFile("").result(), platform::OpenResult::Failed);
    // Only the folder named is made, never one the file name adds below it.
    const std::string made = tmp.folder() + "made" + kSep + "here" + kSep;
    EXPECT_EQ(platform::LogFile((made + "x.log").c_str(), made).result(), platform::OpenResult::Opened);
    EXPECT_TRUE(fs::is_regular_file(made + "x.log"));
    EXPECT_EQ(platform::LogFile((made + "sub" + kSep + "x.log").c_str(), made).result(), platform::OpenResult::Missing);
}

TEST(PlatformFiles, VisitFolderSeesEveryName) {
    TempDir tmp;
    writeFile(tmp.path() / "a.log", "");
    fs::create_directories(tmp.path() / "sub");
    std::vector<std::string> names;
    ASSERT_TRUE(platform::visitFolder(tmp.folder(), [&](std::string_view name) { names.emplace_back(name); }));
    EXPECT_NE(std::find(names.begin(), names.end(), "a.log"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "sub"), names.end());
    EXPECT_FALSE(platform::visitFolder(tmp.folder() + "missing" + kSep, [](std::string_view) {}));
}

}  // namespace
