// The kept folders of the POSIX files layer on their own: a record opens its file in the folder
// that was walked, and only while the kept number is proven to be that folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/posix_private.h"
#include "test_support.h"

namespace {

using support::readFile;
using support::TempDir;
namespace fs = std::filesystem;
namespace platform = velq::platform;
namespace posix = velq::platform::posix;

constexpr platform::WriteAs kSelf = platform::WriteAs::self();

// A folder walked and kept in a KeptFolders of the test's own.
class KeptFoldersTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(folder());
        fs::permissions(folder(), fs::perms(0755));
        kept = keepWalk(folder(), kSelf);
        ASSERT_GE(kept, 0);
    }
    fs::path folder() const { return tmp.path() / "kept"; }
    // Walks folder, keeps it, and gives the number it is kept under.
    int keepWalk(const fs::path& path, platform::WriteAs who) {
        posix::Reached reached;
        const posix::Fd dir(posix::openFolder(path.string(), false, who, &reached));
        if (dir.fd < 0) return -1;
        folders.keep(path.string(), who, reached, dir.fd);
        return keptNumber(path);
    }
    // The one descriptor of this process that names path (the walk's own is closed by then).
    static int keptNumber(const fs::path& path) {
        struct stat want {};
        if (::stat(path.c_str(), &want) != 0) return -1;
        for (int fd = 3; fd < 1024; ++fd) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == want.st_dev && st.st_ino == want.st_ino)
                return fd;
        }
        return -1;
    }
    // Opens name through the kept folder and writes text to it; the open's result.
    int openAndWrite(const char* name, const std::string& text, posix::Opened& out,
                     platform::WriteAs who = kSelf) {
        const int fd = folders.open(folder().string(), name, who, out);
        if (fd >= 0) {
            EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            ::close(fd);
        }
        return fd;
    }

    TempDir tmp;
    posix::KeptFolders folders;
    int kept = -1;
};

// The file is made and opened in the walked folder, even once its path names another folder.
TEST_F(KeptFoldersTest, OpensInTheWalkedFolderWhereverThePathLeads) {
    posix::Opened out;
    ASSERT_GE(openAndWrite("a.log", "one\n", out), 0);
    EXPECT_TRUE(out.privateToUs);
    fs::rename(folder(), tmp.path() / "moved");
    fs::create_directories(folder());
    ASSERT_GE(openAndWrite("a.log", "two\n", out), 0);
    EXPECT_EQ(readFile(tmp.path() / "moved" / "a.log"), "one\ntwo\n");
    EXPECT_FALSE(fs::exists(folder() / "a.log"));
}

// Closed by the host and given to another folder, or to a file: the number is not used, not
// closed by the library (it is the host's now), and the entry stays unused until walked again.
TEST_F(KeptFoldersTest, NumberNamingAnythingElseIsNotUsedNorClosed) {
    const fs::path other = tmp.path() / "other";
    fs::create_directories(other);
    for (const bool toFile : {false, true}) {
        SCOPED_TRACE(toFile ? "a file" : "another folder");
        const int reused = toFile ? ::open((tmp.path() / "plain").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)
                                  : ::open(other.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(reused, 0);
        ASSERT_EQ(::dup2(reused, kept), kept);
        ::close(reused);
        posix::Opened out;
        for (int i = 0; i < 2; ++i) EXPECT_EQ(folders.open(folder().string(), "a.log", kSelf, out), posix::KeptFolders::kNotKept);
        EXPECT_GE(::fcntl(kept, F_GETFD), 0) << "the host's descriptor stays open";
        EXPECT_FALSE(fs::exists(other / "a.log"));
        ::close(kept);
        kept = keepWalk(folder(), kSelf);
        ASSERT_GE(kept, 0);
        ASSERT_GE(openAndWrite("a.log", "walked again\n", out), 0);
    }
    EXPECT_EQ(readFile(folder() / "a.log"), "walked again\nwalked again\n");
}

// A folder this account may pass through but not list cannot carry a position of the library's:
// its number is proven by the device and inode it names, and another folder under it is refused
// the same way.
TEST(KeptFoldersUnreadable, NumberProvenByDeviceAndInode) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs an account that owns nothing here";
    TempDir tmp;
    const fs::path folder = tmp.path() / "pass", other = tmp.path() / "other";
    fs::create_directories(folder);
    fs::create_directories(other);
    fs::permissions(tmp.path(), fs::perms(0755));
    fs::permissions(folder, fs::perms(0333));  // others may pass and make files, not list
    const int code = support::runUnprivileged([&] {
        posix::KeptFolders folders;
        posix::Reached reached;
        const platform::WriteAs self = platform::WriteAs::self();
        {
            const posix::Fd dir(posix::openFolder(folder.string(), false, self, &reached));
            if (dir.fd < 0) ::_exit(10);
            folders.keep(folder.string(), self, reached, dir.fd);
        }
        posix::Opened out;
        const int file = folders.open(folder.string(), "a.log", self, out);
        if (file < 0) ::_exit(11);
        ::close(file);
        int kept = -1;
        struct stat want {};
        ::stat(folder.c_str(), &want);
        for (int fd = 3; fd < 1024 && kept < 0; ++fd) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && st.st_ino == want.st_ino && st.st_dev == want.st_dev) kept = fd;
        }
        if (kept < 0 || !(::fcntl(kept, F_GETFL) & O_PATH)) ::_exit(12);
        const int reused = ::open(other.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (reused < 0 || ::dup2(reused, kept) != kept) ::_exit(13);
        if (folders.open(folder.string(), "a.log", self, out) != posix::KeptFolders::kNotKept) ::_exit(14);
        ::_exit(fs::exists(other / "a.log") ? 15 : 0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(fs::exists(folder / "a.log"));
}

// Each account has its own entries: a walk kept for one is not used for another.
TEST_F(KeptFoldersTest, EntriesAreKeptPerAccount) {
    posix::Opened out;
    const platform::WriteAs caller = platform::WriteAs::forAccount(4242);
    EXPECT_EQ(folders.open(folder().string(), "a.log", caller, out), posix::KeptFolders::kNotKept);
    EXPECT_GE(openAndWrite("a.log", "", out, kSelf), 0);
}

// A child of fork keeps none: its descriptors are closed there, and it walks again; the parent's
// entries are as they were.
TEST_F(KeptFoldersTest, ForkChildKeepsNone) {
    folders.beforeFork();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        folders.afterForkInChild();
        posix::Opened out;
        const bool dropped = folders.open(folder().string(), "a.log", kSelf, out) == posix::KeptFolders::kNotKept;
        const bool closed = ::fcntl(kept, F_GETFD) < 0;
        ::_exit(dropped && closed ? 0 : 1);
    }
    folders.afterForkInParent();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    posix::Opened out;
    EXPECT_GE(openAndWrite("a.log", "parent\n", out), 0);
    EXPECT_EQ(readFile(folder() / "a.log"), "parent\n");
}

}  // namespace
