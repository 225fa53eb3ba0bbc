// What a host process does to the files layer under it: it closes descriptors it did not open and
// opens others onto their numbers, forks while threads log, runs under a file-size limit and fills
// its disk. The library must neither kill it, nor write into another account's folder for it, nor
// glue a record onto a line a full disk cut short.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "record/log_file.h"
#include "test_support.h"

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using support::readFile;
using support::TempDir;
using support::writeFile;
namespace fs = std::filesystem;

constexpr uid_t kOther = support::kUnprivilegedId;
constexpr velq::SizeLimit kNoLimit{1u << 30};

// The descriptor numbers of this process that name folder.
std::vector<int> descriptorsNaming(const fs::path& folder) {
    std::vector<int> found;
    const fs::path canonical = fs::canonical(folder);
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(entry.path(), ec);
        if (!ec && target == canonical) found.push_back(std::stoi(entry.path().filename().string()));
    }
    return found;
}

// The exit status of child, waited for at most timeoutMs (then killed): -1 for a hung child.
int waitBounded(pid_t child, int timeoutMs) {
    for (int waited = 0;; waited += 1) {
        int status = 0;
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) return status;
        if (waited >= timeoutMs) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        ::usleep(1000);
    }
}

// A private folder of root's that the writer walks and keeps, and another account's folder every
// account may write (1777), holding that account's file at the same log name.
class KeptNumberTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "makes another account's folder: needs root";
        fs::create_directories(mine());
        fs::permissions(mine(), fs::perms(0755));
        fs::create_directories(others());
        ASSERT_EQ(::chown(others().c_str(), kOther, kOther), 0);
        fs::permissions(others(), fs::perms(01777));
        writeFile(others() / "demo.log", "others' own\n");
        ASSERT_EQ(::chown((others() / "demo.log").c_str(), kOther, kOther), 0);
    }
    fs::path mine() const { return tmp.path() / "mine"; }
    fs::path others() const { return tmp.path() / "others"; }
    std::string folder() const { return mine().string() + "/"; }

    // The host's plant: the number the library keeps for its folder now names the other folder.
    static bool plantOnto(int number, const fs::path& folder) {
        const int other = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (other < 0) return false;
        const bool done = other == number || ::dup2(other, number) == number;
        if (other != number) ::close(other);
        return done;
    }

    TempDir tmp;
};

// The host closes the number the library keeps its folder under and opens another account's
// folder onto it, in the process itself or in a child of fork that closes every descriptor it
// did not open; the next record still goes into the writer's own folder, never the other one.
TEST_F(KeptNumberTest, ReusedNumberSendsNoRecordIntoAnotherFolder) {
    ASSERT_EQ(velq::appendLine(folder(), "demo", "walked\n", kNoLimit), velq::AppendResult::Written);
    const std::vector<int> kept = descriptorsNaming(mine());
    ASSERT_EQ(kept.size(), 1u) << "the walked folder is kept open under one number";
    for (const bool inForkChild : {false, true}) {
        SCOPED_TRACE(inForkChild ? "a fork child that closed every descriptor" : "the host itself");
        const pid_t child = inForkChild ? ::fork() : 0;
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (inForkChild) {
                for (int fd = 3; fd < 1024; ++fd) ::close(fd);
            } else {
                ::close(kept[0]);
            }
            const bool planted = plantOnto(kept[0], others());
            const auto result = velq::appendLine(folder(), "demo", "after\n", kNoLimit);
            if (inForkChild) ::_exit(!planted ? 2 : result != velq::AppendResult::Written ? 3 : 0);
            ASSERT_TRUE(planted);
            EXPECT_EQ(result, velq::AppendResult::Written);
            ::close(kept[0]);
        } else {
            ASSERT_EQ(waitBounded(child, 10000), 0);
        }
        EXPECT_EQ(readFile(others() / "demo.log"), "others' own\n");
        EXPECT_EQ(support::listFolder(others()), std::vector<std::string>{"demo.log"});
    }
    EXPECT_EQ(readFile(mine() / "demo.log"), "walked\nafter\nafter\n");
}

// A process whose file-size limit (64 KiB) lies below the log's size limit: it is never killed by
// SIGXFSZ, and a file that cannot grow is full: it is moved to its archive name and the record
// goes into a fresh file. Every record is in one of the files, whole, exactly once.
TEST(FileSizeLimit, ProcessUnderALimitLivesAndLosesNoRecord) {
    TempDir tmp;
    const std::string folder = tmp.folder();
    constexpr int kRecords = 2000;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_DFL);
        const rlimit small{64 * 1024, 64 * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(2);
        int refused = 0;
        for (int i = 0; i < kRecords; ++i) {
            const std::string line = "record " + std::to_string(i) + " " + std::string(60 + i % 90, 'r') + "\n";
            if (velq::appendLine(folder, "demo", line, velq::SizeLimit{102400}) != velq::AppendResult::Written)
                ++refused;
        }
        ::_exit(refused == 0 ? 0 : 3);
    }
    const int status = waitBounded(child, 60000);
    ASSERT_TRUE(WIFEXITED(status)) << "the host died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::map<int, int> seen;
    int files = 0;
    for (const std::string& name : support::listFolder(tmp.path())) {
        ++files;
        EXPECT_LE(fs::file_size(tmp.path() / name), 64u * 1024) << name;
        for (const std::string& line : support::readLines(tmp.path() / name)) {
            ASSERT_EQ(line.rfind("record ", 0), 0u) << name << ": " << line;
            const int n = std::stoi(line.substr(7));
            EXPECT_EQ(line.size(), 7 + std::to_string(n).size() + 1 + 60 + n % 90) << line;
            ++seen[n];
        }
    }
    EXPECT_GE(files, 3) << "the full files were archived";
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRecords));
    for (const auto& [n, times] : seen) EXPECT_EQ(times, 1) << "record " << n;
}

// A full disk (a small tmpfs filled by dd) cuts a record short; once space is freed, the next
// record, whichever process writes it, starts a line of its own, and no line holds a record
// glued to the cut one.
TEST(FullDisk, NoRecordSharesALineWithACutOne) {
    TempDir tmp;
    const fs::path disk = tmp.path() / "small";
    fs::create_directories(disk);
    const std::string folder = disk.string() + "/";
    // Which process writes after the space is freed: the one whose record was cut, another one, or
    // both, the other first.
    enum class Next { Cutter, Other, OtherThenCutter };
    for (const Next next : {Next::Cutter, Next::Other, Next::OtherThenCutter}) {
        SCOPED_TRACE(static_cast<int>(next));
        const fs::path copy = tmp.path() / "copy.log";
        fs::remove(copy);
        const pid_t test = ::fork();
        ASSERT_GE(test, 0);
        if (test == 0) {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
                ::_exit(77);
            // A writer is a process of its own that logs what it is told, one line a command
            // ('L' a long record, else a short one), and answers once each is written.
            struct Writer {
                pid_t pid;
                int commands, answers;
            };
            std::vector<int> ours;  // the ends of the writers started so far, none for another
            auto start = [&](const char* who) {
                int in[2], out[2];
                if (::pipe(in) != 0 || ::pipe(out) != 0) ::_exit(4);
                const pid_t pid = ::fork();
                if (pid == 0) {
                    for (int fd : ours) ::close(fd);
                    ::close(in[1]);
                    ::close(out[0]);
                    for (char c; ::read(in[0], &c, 1) == 1;) {
                        const std::string line = c == 'L' ? std::string(who) + " long " + std::string(9000, 'x') + "\n"
                                                          : std::string(who) + " record " + c + "\n";
                        velq::appendLine(folder, "demo", line, kNoLimit);
                        if (::write(out[1], &c, 1) != 1) ::_exit(5);
                    }
                    ::_exit(0);
                }
                ::close(in[0]);
                ::close(out[1]);
                ours.insert(ours.end(), {in[1], out[0]});
                return Writer{pid, in[1], out[0]};
            };
            auto tell = [](const Writer& w, char command) {
                char done;
                if (::write(w.commands, &command, 1) != 1 || ::read(w.answers, &done, 1) != 1) ::_exit(5);
            };
            auto stopWriter = [](const Writer& w) {
                ::close(w.commands);
                ::close(w.answers);
                int status = 0;
                ::waitpid(w.pid, &status, 0);
            };
            const Writer a = start("A"), b = start("B");
            tell(a, '1');
            if (std::system(("dd if=/dev/zero of=" + (disk / "filler").string() + " bs=1k 2>/dev/null").c_str()) < 0)
                ::_exit(6);
            tell(a, 'L');  // cut short by the full disk
            fs::remove(disk / "filler");
            if (next != Next::Cutter) tell(b, '2');
            if (next != Next::Other) tell(a, '3');
            stopWriter(a);
            stopWriter(b);
            fs::copy_file(disk / "demo.log", copy);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(test, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string text = readFile(copy);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        std::vector<std::string> lines;
        for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
            end = text.find('\n', at);
            lines.push_back(text.substr(at, end - at));
        }
        EXPECT_EQ(lines.front(), "A record 1");
        std::vector<std::string> records;
        for (const std::string& line : lines) {
            // A cut line holds nothing but the start of the long record.
            if (line.rfind("A long ", 0) == 0) {
                EXPECT_EQ(line.find_first_not_of('x', 7), std::string::npos) << "a record glued to a cut line";
                continue;
            }
            records.push_back(line);
        }
        std::vector<std::string> expected{"A record 1"};
        if (next != Next::Cutter) expected.push_back("B record 2");
        if (next != Next::Other) expected.push_back("A record 3");
        EXPECT_EQ(records, expected);
    }
}

// Fork while threads log into kept folders: a child never waits on a lock of the files layer that
// another thread held at the fork, and its record is written.
TEST(ForkWhileLogging, ChildOfAnyMomentWrites) {
    TempDir tmp;
    std::vector<std::string> folders;
    for (const char* name : {"one/", "two/", "three/"}) folders.push_back(tmp.folder() + name);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each record to another folder than the one before: each looks its folder up under
            // the lock of the kept folders.
            for (int i = 0; !stop.load(); ++i)
                velq::appendLine(folders[(i + t) % folders.size()], "busy", "thread\n", velq::SizeLimit{1u << 20});
        });
    }
    constexpr int kForks = 200;
    int hung = 0, failed = 0;
    for (int i = 0; i < kForks; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            const std::string line = "child " + std::to_string(i) + "\n";
            const bool ok = velq::appendLine(folders[i % folders.size()], "children", line, velq::SizeLimit{1u << 20}) ==
                            velq::AppendResult::Written;
            ::_exit(ok ? 0 : 1);
        }
        const int status = waitBounded(child, 3000);
        if (status == -1) ++hung;
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
    std::set<std::string> written;
    for (const std::string& f : folders)
        for (const std::string& line : support::readLines(f + "children.log")) written.insert(line);
    EXPECT_EQ(written.size(), static_cast<std::size_t>(kForks - hung));
}

}  // namespace
