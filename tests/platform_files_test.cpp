// The file tasks of the platform layer: folders, moves that never replace, text-mode writes.
#include <algorithm>

#include "test_support.h"

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using support::kLineEnd;
using support::kSep;
using support::readFile;
using support::TempDir;
using support::writeFile;
namespace fs = std::filesystem;
namespace platform = velq::platform;
// With the test process's own rights, unless a case names another account.
constexpr platform::WriteAs kSelf = platform::WriteAs::self();

TEST(PlatformFiles, MakeFolderPathCreatesUpToTheLastSeparator) {
    TempDir tmp;
    platform::makeFolderPath(tmp.folder() + "a" + kSep + "b" + kSep + "file.log", kSelf);
    EXPECT_TRUE(fs::is_directory(tmp.path() / "a" / "b"));
    EXPECT_FALSE(fs::exists(tmp.path() / "a" / "b" / "file.log"));
    platform::makeFolderPath(tmp.folder() + "c" + kSep, kSelf);
    EXPECT_TRUE(fs::is_directory(tmp.path() / "c"));
}

TEST(PlatformFiles, MoveNeverReplacesAnExistingFile) {
    TempDir tmp;
    writeFile(tmp.path() / "from.log", "new");
    writeFile(tmp.path() / "to.log", "old");
    EXPECT_FALSE(platform::moveWithoutReplacing(tmp.folder() + "from.log", tmp.folder() + "to.log", kSelf));
    EXPECT_EQ(readFile(tmp.path() / "to.log"), "old");
    EXPECT_EQ(readFile(tmp.path() / "from.log"), "new");
    EXPECT_TRUE(platform::moveWithoutReplacing(tmp.folder() + "from.log", tmp.folder() + "free.log", kSelf));
    EXPECT_EQ(readFile(tmp.path() / "free.log"), "new");
    EXPECT_FALSE(fs::exists(tmp.path() / "from.log"));
    EXPECT_FALSE(platform::moveWithoutReplacing(tmp.folder() + "missing.log", tmp.folder() + "other.log", kSelf));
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
    EXPECT_FALSE(platform::moveWithoutReplacing(shm.string(), tmp.folder() + "taken.log", kSelf));
    EXPECT_EQ(readFile(tmp.path() / "taken.log"), "old");
    EXPECT_TRUE(platform::moveWithoutReplacing(shm.string(), tmp.folder() + "copied.log", kSelf));
    EXPECT_EQ(readFile(tmp.path() / "copied.log"), std::string(200000, 'x'));
    EXPECT_FALSE(fs::exists(shm));
}
#endif

TEST(PlatformFiles, LogFileWritesTextModeAndTellsWhyItDidNotOpen) {
    TempDir tmp;
    const std::string path = tmp.folder() + "t.log";
    {
        platform::LogFile file(path.c_str(), kSelf);
        ASSERT_EQ(file.result(), platform::OpenResult::Opened);
        EXPECT_EQ(file.size(), 0u);
        file.write("a\nb\n", 4);
        file.write("c\n", 2);
        EXPECT_EQ(file.size(), 3 * std::string(kLineEnd).size() + 3);
    }
    EXPECT_EQ(readFile(path), std::string("a") + kLineEnd + "b" + kLineEnd + "c" + kLineEnd);
    {
        platform::LogFile file(path.c_str(), kSelf);
        ASSERT_TRUE(file.truncate());
        EXPECT_EQ(file.size(), 0u);
        file.write("d\n", 2);
    }
    EXPECT_EQ(readFile(path), std::string("d") + kLineEnd);

    fs::create_directories(tmp.path() / "dir.log");
    EXPECT_EQ(platform::LogFile((tmp.folder() + "dir.log").c_str(), kSelf).result(),
              platform::OpenResult::AccessDenied);
    EXPECT_EQ(platform::LogFile((tmp.folder() + "no" + kSep + "such.log").c_str(), kSelf).result(),
              platform::OpenResult::Missing);
    EXPECT_EQ(platform::LogFile("", kSelf).result(), platform::OpenResult::Failed);
    // Only the folder named is made, never one the file name adds below it.
    const std::string made = tmp.folder() + "made" + kSep + "here" + kSep;
    EXPECT_EQ(platform::LogFile((made + "x.log").c_str(), kSelf, made).result(), platform::OpenResult::Opened);
    EXPECT_TRUE(fs::is_regular_file(made + "x.log"));
    EXPECT_EQ(platform::LogFile((made + "sub" + kSep + "x.log").c_str(), kSelf, made).result(), platform::OpenResult::Missing);
}

#ifndef _WIN32
// In a folder every account may write, only a regular file with one name is written: a link at
// the name, a second name of another file or a FIFO is refused as a failure (not as access
// denied, which would go to the broker), and what it leads to stays as it was.
TEST(PlatformFiles, LogFileIsNeverALinkASecondNameOrAFifo) {
    TempDir tmp;
    fs::permissions(tmp.path(), fs::perms(01777));
    writeFile(tmp.path() / "target.log", "kept\n");
    ASSERT_EQ(::symlink((tmp.path() / "target.log").c_str(), (tmp.path() / "symlink.log").c_str()), 0);
    ASSERT_EQ(::symlink((tmp.path() / "none.log").c_str(), (tmp.path() / "dangling.log").c_str()), 0);
    ASSERT_EQ(::link((tmp.path() / "target.log").c_str(), (tmp.path() / "second.log").c_str()), 0);
    ASSERT_EQ(::mkfifo((tmp.path() / "fifo.log").c_str(), 0666), 0);
    for (const char* name : {"symlink.log", "dangling.log", "second.log", "fifo.log"}) {
        const std::string path = tmp.folder() + name;
        platform::LogFile file(path.c_str(), kSelf);
        EXPECT_EQ(file.result(), platform::OpenResult::Failed) << name;
        EXPECT_FALSE(file.truncate()) << name;
        file.write("x\n", 2);
    }
    EXPECT_EQ(readFile(tmp.path() / "target.log"), "kept\n");
    EXPECT_FALSE(fs::exists(tmp.path() / "none.log"));
    // A link takes its name, wherever it points: an archive name held by one is not free.
    EXPECT_TRUE(platform::pathExists(tmp.folder() + "dangling.log"));
    EXPECT_EQ(platform::fileSize(tmp.folder() + "symlink.log"), 0u);
}

// Links on the way to a folder are followed when root or this account made them, relative or
// absolute, one after another; one another account made is not followed by any file task.
TEST(PlatformFiles, FolderLinksAreFollowedOnlyWhenRootOrThisAccountMadeThem) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "real");
    ASSERT_EQ(::symlink("real", (tmp.path() / "via").c_str()), 0);
    ASSERT_EQ(::symlink((tmp.path() / "via").c_str(), (tmp.path() / "chain").c_str()), 0);
    for (const char* link : {"via", "chain"}) {
        const std::string folder = tmp.folder() + link + kSep;
        {
            platform::LogFile file((folder + "x.log").c_str(), kSelf);
            ASSERT_EQ(file.result(), platform::OpenResult::Opened) << link;
            file.write("a\n", 2);
        }
        EXPECT_TRUE(platform::visitFolder(folder, kSelf, [](std::string_view) {})) << link;
        EXPECT_TRUE(platform::moveWithoutReplacing(folder + "x.log", folder + link + ".log", kSelf)) << link;
        platform::makeFolderPath(folder + link + kSep + "x.log", kSelf);
        EXPECT_TRUE(fs::is_directory(tmp.path() / "real" / link)) << link;
    }
    EXPECT_EQ(readFile(tmp.path() / "real" / "via.log"), "a\n");
    EXPECT_EQ(readFile(tmp.path() / "real" / "chain.log"), "a\n");

    if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another account needs root";
    ASSERT_EQ(::symlink("real", (tmp.path() / "other").c_str()), 0);
    ASSERT_EQ(::lchown((tmp.path() / "other").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::symlink((tmp.path() / "other").c_str(), (tmp.path() / "chain2").c_str()), 0);
    const auto before = support::listFolder(tmp.path() / "real");
    for (const char* link : {"other", "chain2"}) {
        const std::string folder = tmp.folder() + link + kSep;
        EXPECT_EQ(platform::LogFile((folder + "via.log").c_str(), kSelf, folder).result(), platform::OpenResult::Failed) << link;
        EXPECT_FALSE(platform::visitFolder(folder, kSelf, [](std::string_view) {})) << link;
        EXPECT_FALSE(platform::moveWithoutReplacing(folder + "via.log", folder + "moved.log", kSelf)) << link;
        platform::makeFolderPath(folder + "made" + kSep + "x.log", kSelf);
    }
    EXPECT_EQ(support::listFolder(tmp.path() / "real"), before);
    EXPECT_EQ(readFile(tmp.path() / "real" / "via.log"), "a\n");
}

// A folder reached through a link is opened by the path the link led to for a few seconds; when
// that folder is gone, the link is followed afresh at once.
TEST(PlatformFiles, FolderLinkIsFollowedAfreshWhenItsTargetIsGone) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "first");
    fs::create_directories(tmp.path() / "second");
    ASSERT_EQ(::symlink("first", (tmp.path() / "logs").c_str()), 0);
    const std::string path = tmp.folder() + "logs" + kSep + "x.log";
    platform::LogFile(path.c_str(), kSelf).write("1\n", 2);
    fs::remove_all(tmp.path() / "first");
    fs::remove(tmp.path() / "logs");
    ASSERT_EQ(::symlink("second", (tmp.path() / "logs").c_str()), 0);
    platform::LogFile(path.c_str(), kSelf).write("2\n", 2);
    EXPECT_EQ(readFile(tmp.path() / "second" / "x.log"), "2\n");
}

// The copy across file systems moves only a regular file with one name, never what a link at
// the name points to.
TEST(PlatformFiles, MoveAcrossFileSystemsNeverCopiesThroughALink) {
    TempDir tmp;
    const fs::path shm = fs::path("/dev/shm") / ("velqlog-link-" + std::to_string(platform::processId()));
    struct stat a {}, b {};
    if (::stat("/dev/shm", &a) != 0 || ::stat(tmp.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system here";
    writeFile(tmp.path() / "secret.log", "secret\n");
    ASSERT_EQ(::symlink((tmp.path() / "secret.log").c_str(), shm.c_str()), 0);
    EXPECT_FALSE(platform::moveWithoutReplacing(shm.string(), tmp.folder() + "copied.log", kSelf));
    EXPECT_FALSE(fs::exists(tmp.path() / "copied.log"));
    EXPECT_TRUE(fs::is_symlink(shm));
    fs::remove(shm);
    const fs::path second = shm.string() + "-second";
    writeFile(shm, "two names\n");
    ASSERT_EQ(::link(shm.c_str(), second.c_str()), 0);
    EXPECT_FALSE(platform::moveWithoutReplacing(shm.string(), tmp.folder() + "copied.log", kSelf));
    EXPECT_FALSE(fs::exists(tmp.path() / "copied.log"));
    fs::remove(shm);
    fs::remove(second);
    EXPECT_EQ(readFile(tmp.path() / "secret.log"), "secret\n");
}

// A write that would cross the process's file-size limit writes nothing and tells the file full,
// without the signal that limit raises (here left to end the process): nothing of its line is in
// the file, and once the limit is raised the next lines are written whole.
TEST(PlatformFiles, WriteThatWouldCrossTheSizeLimitWritesNothingAndTellsFull) {
    TempDir tmp;
    const std::string path = tmp.folder() + "cut.log";
    writeFile(path, "old\n");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_DFL);
        rlimit small{9, RLIM_INFINITY}, none{RLIM_INFINITY, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(2);
        platform::LogFile file(path.c_str(), kSelf);
        if (file.hasRoomFor(11) || !file.hasRoomFor(5)) ::_exit(3);
        if (file.write("0123456789\n", 11) != platform::WriteResult::Full) ::_exit(4);  // five bytes would fit
        if (::setrlimit(RLIMIT_FSIZE, &none) != 0) ::_exit(2);
        if (!file.hasRoomFor(11)) ::_exit(5);
        if (file.write("next\n", 5) != platform::WriteResult::Written) ::_exit(6);
        platform::LogFile(path.c_str(), kSelf).write("last\n", 5);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readFile(path), "old\nnext\nlast\n");
}

// The size a record compares with the limit: the one the open's own check found, then the file's
// own once it was written to or emptied; in a folder others can write and in a private one.
TEST(PlatformFiles, LogFileSizeFollowsWritesAndTruncation) {
    TempDir tmp;
    for (auto mode : {fs::perms(01777), fs::perms(0755)}) {
        fs::permissions(tmp.path(), mode);
        const std::string path = tmp.folder() + "sized.log";
        writeFile(path, std::string(1234, 's'));
        platform::LogFile file(path.c_str(), kSelf);
        ASSERT_EQ(file.result(), platform::OpenResult::Opened);
        EXPECT_EQ(file.size(), 1234u);
        file.write("0123456789", 10);
        EXPECT_EQ(file.size(), 1244u);
        EXPECT_EQ(fs::file_size(path), 1244u);
        ASSERT_TRUE(file.truncate());
        EXPECT_EQ(file.size(), 0u);
        file.close();
        EXPECT_EQ(file.size(), 0u);
        fs::remove(path);
    }
}

// Another account's file in a folder others can write: refused, as fs.protected_regular refuses
// it, whatever that setting is; root and the folder's owner may move it aside, others may not.
TEST(PlatformFiles, AnotherAccountsFileInASharedFolderIsNotWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "makes files of other accounts: needs root";
    TempDir tmp;
    fs::permissions(tmp.path(), fs::perms(0755));
    const fs::path shared = tmp.path() / "shared", group = tmp.path() / "group", mine = tmp.path() / "mine";
    for (const fs::path& f : {shared, group, mine}) fs::create_directories(f);
    fs::permissions(shared, fs::perms(01777));
    fs::permissions(group, fs::perms(0775));  // others of the group write it, not sticky
    ASSERT_EQ(::chown(group.c_str(), 0, 65533), 0);
    struct Case {
        const fs::path* folder;
        uid_t owner;
        platform::OpenResult result;
        bool movable;
    };
    const Case cases[] = {
        {&shared, 0, platform::OpenResult::Opened, false},
        {&shared, 65534, platform::OpenResult::AccessDenied, true},
        {&group, 65534, platform::OpenResult::AccessDenied, true},
        {&mine, 65534, platform::OpenResult::Opened, false},  // nobody else writes this folder
    };
    for (const Case& c : cases) {
        const fs::path file = *c.folder / "squatted.log";
        SCOPED_TRACE(file.string() + " of uid " + std::to_string(c.owner));
        writeFile(file, "the other's\n");
        ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
        {
            platform::LogFile log(file.string().c_str(), kSelf);
            EXPECT_EQ(log.result(), c.result);
            EXPECT_EQ(log.othersFileMovable(), c.movable);
            log.write("root's\n", 7);
        }
        EXPECT_EQ(readFile(file), c.result == platform::OpenResult::Opened ? "the other's\nroot's\n" : "the other's\n");
        fs::remove(file);
    }
}

// A privileged service writing for a caller: only in folders of root or the caller, only files of
// the caller, root or the folder's owner, never a second name even in the caller's private folder,
// never through the caller's links; a missing file is made only where it may then be written.
TEST(PlatformFiles, WritingForACallerTakesOnlyWhatTheCallerMayHaveHere) {
    if (::geteuid() != 0) GTEST_SKIP() << "makes files of other accounts: needs root";
    constexpr uid_t kCaller = 65534, kThird = 65533;
    TempDir tmp;
    fs::permissions(tmp.path(), fs::perms(0755));
    const fs::path shared = tmp.path() / "shared", third = tmp.path() / "third", callers = tmp.path() / "callers",
                   secret = tmp.path() / "secret";
    for (const fs::path& f : {shared, third, callers, secret}) fs::create_directories(f);
    fs::permissions(shared, fs::perms(01777));
    fs::permissions(third, fs::perms(0777));
    ASSERT_EQ(::chown(third.c_str(), kThird, kThird), 0);
    ASSERT_EQ(::chown(callers.c_str(), kCaller, kCaller), 0);
    fs::permissions(secret, fs::perms(0700));
    writeFile(secret / "root-only.log", "root's alone\n");
    ASSERT_EQ(::symlink(secret.c_str(), (shared / "link").c_str()), 0);
    ASSERT_EQ(::lchown((shared / "link").c_str(), kCaller, kCaller), 0);
    constexpr int kNone = -1, kHardLink = -2;
    struct Case {
        int64_t caller;
        fs::path folder;
        int fileOwner;  // a uid, kNone, or kHardLink: a second name of the root-only file
        platform::OpenResult result;
    };
    const Case cases[] = {
        {kCaller, shared, int(kCaller), platform::OpenResult::Opened},
        {kCaller, shared, 0, platform::OpenResult::Opened},
        {kCaller, shared, int(kThird), platform::OpenResult::AccessDenied},
        {kCaller, shared, kNone, platform::OpenResult::Opened},
        {kCaller, third, kNone, platform::OpenResult::AccessDenied},
        {kCaller, third, int(kCaller), platform::OpenResult::AccessDenied},
        {kCaller, callers, kNone, platform::OpenResult::Opened},
        {kCaller, callers, kHardLink, platform::OpenResult::Failed},
        {kCaller, shared / "link", kNone, platform::OpenResult::Failed},
        {-1, shared, 0, platform::OpenResult::Opened},
        {-1, shared, int(kCaller), platform::OpenResult::AccessDenied},
        {-1, callers, kNone, platform::OpenResult::AccessDenied},
    };
    for (const Case& c : cases) {
        const fs::path file = c.folder / "for.log";
        SCOPED_TRACE(file.string() + " for " + std::to_string(c.caller) + ", file " + std::to_string(c.fileOwner));
        if (c.fileOwner == kHardLink) {
            ASSERT_EQ(::link((secret / "root-only.log").c_str(), file.c_str()), 0);
        } else if (c.fileOwner != kNone) {
            writeFile(file, "");
            ASSERT_EQ(::chown(file.c_str(), c.fileOwner, c.fileOwner), 0);
        }
        {
            platform::LogFile log(file.string().c_str(), platform::WriteAs::forAccount(c.caller));
            EXPECT_EQ(log.result(), c.result);
            EXPECT_FALSE(log.othersFileMovable());  // never on a caller's behalf
            log.write("line\n", 5);
        }
        const bool made = c.fileOwner != kNone || c.result == platform::OpenResult::Opened;
        EXPECT_EQ(fs::exists(fs::symlink_status(file)), made);
        if (c.result == platform::OpenResult::Opened) {
            EXPECT_EQ(readFile(file), "line\n");
        } else if (c.fileOwner != kNone) {
            EXPECT_EQ(fs::file_size(file), c.fileOwner == kHardLink ? 13u : 0u);
        }
        std::error_code ignored;
        fs::remove(file, ignored);
    }
    EXPECT_EQ(readFile(secret / "root-only.log"), "root's alone\n");
    EXPECT_EQ(support::listFolder(secret), std::vector<std::string>{"root-only.log"});
    // Written with its own rights, root may move the same file aside (nothing kept for the caller
    // stands in).
    writeFile(shared / "for.log", "");
    ASSERT_EQ(::chown((shared / "for.log").c_str(), kThird, kThird), 0);
    platform::LogFile log((shared / "for.log").string().c_str(), kSelf);
    EXPECT_EQ(log.result(), platform::OpenResult::AccessDenied);
    EXPECT_TRUE(log.othersFileMovable());
}
#endif

TEST(PlatformFiles, VisitFolderSeesEveryName) {
    TempDir tmp;
    writeFile(tmp.path() / "a.log", "");
    fs::create_directories(tmp.path() / "sub");
    std::vector<std::string> names;
    ASSERT_TRUE(platform::visitFolder(tmp.folder(), kSelf, [&](std::string_view name) { names.emplace_back(name); }));
    EXPECT_NE(std::find(names.begin(), names.end(), "a.log"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "sub"), names.end());
    EXPECT_FALSE(platform::visitFolder(tmp.folder() + "missing" + kSep, kSelf, [](std::string_view) {}));
}

}  // namespace
