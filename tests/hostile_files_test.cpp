// Files another account left where a privileged process logs: in a shared log root every account
// may write, an unprivileged account (uid 65534) makes its own folder and plants links, FIFOs and
// linked folders at the names the writer uses. Nothing they point to is written, emptied, moved
// or made; no call waits; nothing is handed to the broker for them. Also the configuration file
// that is a FIFO or oversized, and log files past 4 GiB.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <thread>

#include "auxiliary/auxiliary.h"
#include "core/settings.h"
#include "perapp/log_fmt_ex.h"
#include "record/log_file.h"
#include "record/log_fmt.h"
#include "fake_host.h"
#include "test_support.h"

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using support::kSep;
using support::readFile;
using support::writeFile;
namespace fs = std::filesystem;
namespace platform = velq::platform;
// With the test process's own rights, unless a case names another account.
constexpr platform::WriteAs kSelf = platform::WriteAs::self();

void record(velq::LoggerState& state, const char* logName, int32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    velq::logFmtV(state, {logName, "main.cpp", 1, "Fn", level, 0}, format, args);
    va_end(args);
}

void recordEx(velq::LoggerState& state, const char* app, const char* logName, const char* format, ...) {
    va_list args;
    va_start(args, format);
    velq::logFmtExV(state, app, {logName, "main.cpp", 1, "Fn", 1, 0}, format, args);
    va_end(args);
}

// Log files past 4 GiB: their size is compared as 64 bits, so that they are archived, not taken
// for the few bytes their low 32 bits say.
class SixtyFourBitSizes : public support::LoggerFixture {};

TEST_F(SixtyFourBitSizes, FileOfFourGibibytesAndOneByteIsArchived) {
    writeConfig("[PublicConfig]\nLogPath=" + tmp.folder() + "logs\nLogFileMaxSize=1048576\n"
                "[App]\nDirName=app\nLogLevel=trace\n");
    state.core.appName = "App";
    const std::string folder = tmp.folder() + "logs" + kSep + "app" + kSep;
    const uintmax_t size = (uintmax_t(4) << 30) + 1;
    const std::pair<const char*, std::function<void()>> writers[] = {
        {"big", [&] { record(state, "big", 1, "%s", "after"); }},
        {"bigex", [&] { recordEx(state, "App", "bigex", "%s", "after"); }},
    };
    for (const auto& [logName, write] : writers) {
        const std::string file = folder + logName + ".log";
        writeFile(file, "");
        fs::resize_file(file, size);  // sparse: no disk space taken
        write();
        EXPECT_EQ(fs::file_size(folder + logName + "_00001.log"), size) << logName;
        ASSERT_EQ(support::readLines(file).size(), 1u) << logName;
        EXPECT_NE(support::readLines(file)[0].find("[after]"), std::string::npos) << logName;
    }
}

#ifndef _WIN32

// True when call returns within a second. One that does not has hung for good (a FIFO nobody
// drains), and the test program ends at once, failing this test, rather than leave it running.
void expectReturns(const std::function<void()>& call, const char* what) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    std::thread([call, done] {
        call();
        done->set_value();
    }).detach();
    if (returned.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not return within a second\n", what);
        std::_Exit(1);
    }
}

constexpr uid_t kOther = support::kUnprivilegedId;

enum class Plant { Symlink, HardLink, Fifo, LinkedFolder };
const char* nameOf(Plant p) {
    switch (p) {
        case Plant::Symlink: return "symbolic link";
        case Plant::HardLink: return "hard link";
        case Plant::Fifo: return "FIFO";
        case Plant::LinkedFolder: return "linked folder";
    }
    return "";
}

// A shared log root (mode 01777) holding the other account's folder "app", and a private folder
// of the writer's that the plants point into.
class HostileFolderTest : public support::LoggerFixture {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "plants files of another account: needs root";
        fs::permissions(tmp.path(), fs::perms(0755));
        fs::create_directories(shared());
        fs::permissions(shared(), fs::perms(01777));
        makeOthersFolder();
        fs::create_directories(privateFolder());
        fs::permissions(privateFolder(), fs::perms(0700));
        writeConfig("[PublicConfig]\nLogPath=" + shared().string() + "\nLogFileMaxSize=102400\n"
                    "[App]\nDirName=app\nLogLevel=trace\n[QOJConfig]\nTradeLogPath=" + (others() / "trade.log").string() + "\n");
        state.core.appName = "App";
    }

    fs::path shared() const { return tmp.path() / "shared"; }
    fs::path others() const { return shared() / "app"; }
    fs::path privateFolder() const { return tmp.path() / "private"; }
    std::string othersFolder() const { return others().string() + kSep; }

    void makeOthersFolder() {
        fs::create_directories(others());
        ASSERT_EQ(::chown(others().c_str(), kOther, kOther), 0);
        fs::permissions(others(), fs::perms(0755));
    }
    // A root-only file in the private folder.
    fs::path secret(const char* name, const std::string& content) {
        const fs::path file = privateFolder() / name;
        writeFile(file, content);
        fs::permissions(file, fs::perms(0600));
        return file;
    }
    // What the other account leaves at `at` (in its folder), pointing to target; for a linked
    // folder its whole folder becomes a link to the folder of target.
    void plant(Plant p, const fs::path& at, const fs::path& target) {
        switch (p) {
            case Plant::Symlink:
                ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
                ASSERT_EQ(::lchown(at.c_str(), kOther, kOther), 0);
                break;
            case Plant::HardLink:  // what fs.protected_hardlinks=0 lets any account do
                ASSERT_EQ(::link(target.c_str(), at.c_str()), 0);
                break;
            case Plant::Fifo:
                ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
                ASSERT_EQ(::chown(at.c_str(), kOther, kOther), 0);
                break;
            case Plant::LinkedFolder:
                fs::remove_all(others());
                ASSERT_EQ(::symlink(target.parent_path().c_str(), others().c_str()), 0);
                ASSERT_EQ(::lchown(others().c_str(), kOther, kOther), 0);
                break;
        }
    }
    void clearPlants() {
        fs::remove_all(others());
        makeOthersFolder();
    }
    // Every name in the private folder with its content.
    std::vector<std::pair<std::string, std::string>> privateFiles() const {
        std::vector<std::pair<std::string, std::string>> files;
        for (const std::string& name : support::listFolder(privateFolder()))
            files.emplace_back(name, fs::is_regular_file(privateFolder() / name) ? readFile(privateFolder() / name) : "<folder>");
        return files;
    }
};

TEST_F(HostileFolderTest, PlantsAtTheLogPathAreNotWrittenNorHandedToTheBroker) {
    const fs::path target = secret("demo.log", "root's own record\n");
    const auto before = privateFiles();
    // Larger than a pipe holds: a writer that took the FIFO would block in its write.
    const std::string large(100 << 10, 'm');
    for (Plant p : {Plant::Symlink, Plant::HardLink, Plant::Fifo, Plant::LinkedFolder}) {
        SCOPED_TRACE(nameOf(p));
        clearPlants();
        const std::string path = othersFolder() + "demo.log";
        plant(p, path, target);
        // The other account reads its FIFO, waiting for what the writer sends.
        const int reader = p == Plant::Fifo ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        expectReturns([&] { record(state, "demo", 1, "%s", large.c_str()); }, "logFmt");
        expectReturns([&] { recordEx(state, "App", "demo", "%s", large.c_str()); }, "logFmtEx");
        expectReturns([&] { velq::logOneItem(state, "App", "demo", "a whole line of the other's choosing"); },
                      "logOneItem");
        // What the callers decide on: a refused file is a failure, never access denied, which
        // would hand the record to the broker.
        EXPECT_EQ(velq::appendLine(othersFolder(), "demo", "x\n", velq::SizeLimit{1 << 20}), velq::AppendResult::Failed);
        EXPECT_EQ(velq::appendText(path.c_str(), "x\n"), velq::AppendResult::Failed);
        EXPECT_EQ(privateFiles(), before);
        if (reader >= 0) {
            char byte;
            EXPECT_LE(::read(reader, &byte, 1), 0) << "the FIFO received a record";
            ::close(reader);
        }
    }
}

TEST_F(HostileFolderTest, PlantsAtAnArchiveNameAreSkipped) {
    const fs::path target = secret("demo.log", "root's own record\n");
    const auto before = privateFiles();
    for (Plant p : {Plant::Symlink, Plant::HardLink, Plant::Fifo}) {
        SCOPED_TRACE(nameOf(p));
        clearPlants();
        const std::string full(102400, 'f');
        writeFile(others() / "demo.log", full);
        plant(p, othersFolder() + "demo_00001.log", target);
        expectReturns([&] { record(state, "demo", 1, "%s", "after"); }, "logFmt");
        EXPECT_EQ(privateFiles(), before);
        EXPECT_EQ(readFile(others() / "demo_00002.log"), full);
        ASSERT_EQ(support::readLines(others() / "demo.log").size(), 1u);
    }
}

TEST_F(HostileFolderTest, LinkedFolderMovesNothingAndMakesNothingInside) {
    const fs::path target = secret("demo.log", std::string(200000, 'r'));
    secret("demo_00001.log", "an older one\n");
    plant(Plant::LinkedFolder, others() / "demo.log", target);
    const auto before = privateFiles();
    expectReturns([&] { record(state, "demo", 1, "%s", "after"); }, "logFmt");
    const std::string inside = othersFolder() + "sub" + kSep;
    platform::makeFolderPath(inside + "x.log", kSelf);
    EXPECT_EQ(platform::LogFile((inside + "x.log").c_str(), kSelf, inside).result(), platform::OpenResult::Failed);
    EXPECT_FALSE(platform::moveWithoutReplacing(othersFolder() + "demo.log", othersFolder() + "demo_00002.log", kSelf));
    EXPECT_FALSE(platform::visitFolder(othersFolder(), kSelf, [](std::string_view) {}));
    EXPECT_EQ(privateFiles(), before);
}

TEST_F(HostileFolderTest, TradeLogPlantsAreNeitherEmptiedNorWritten) {
    // Past the size at which the trade log is emptied.
    const fs::path target = secret("trade.log", std::string(6 << 20, 't'));
    const auto before = privateFiles();
    for (Plant p : {Plant::Symlink, Plant::HardLink, Plant::Fifo, Plant::LinkedFolder}) {
        SCOPED_TRACE(nameOf(p));
        clearPlants();
        const std::string path = othersFolder() + "trade.log";
        plant(p, path, target);
        expectReturns([&] { velq::logTradeInfo(state, "sold"); }, "logTradeInfo");
        EXPECT_EQ(platform::LogFile(path.c_str(), kSelf).result(), platform::OpenResult::Failed);  // the broker is for AccessDenied
        EXPECT_EQ(fs::file_size(target), 6u << 20);
        EXPECT_EQ(privateFiles(), before);
    }
}

// A process holding a lease on a log file (any account may, on a file it owns) makes a plain open
// for writing wait until the lease is given up, 45 s by default.
TEST_F(HostileFolderTest, LeaseOnTheLogFileDoesNotStallTheWriter) {
    const fs::path file = others() / "demo.log";
    writeFile(file, "");
    ASSERT_EQ(::chown(file.c_str(), kOther, kOther), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the test program, even one that ends at a hang
        ::signal(SIGIO, SIG_IGN);  // told to give the lease up, it keeps it
        int fd = ::open(file.c_str(), O_RDONLY);
        char ok = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 'y' : 'n';
        if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    char ok = 'n';
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    if (ok == 'y') {
        expectReturns([&] { record(state, "demo", 1, "%s", "during the lease"); }, "logFmt");
        expectReturns([&] { EXPECT_NE(platform::LogFile(file.c_str(), kSelf).result(), platform::OpenResult::Opened); },
                      "LogFile");
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    if (ok != 'y') GTEST_SKIP() << "leases are not available here";
}

// Another account's file at the log name of a shared folder (mode 01777), made before the
// writer's or again the moment a rotation frees the name: it never receives a record. Root moves
// it aside to an archive name and puts a file of its own in its place; nothing goes to the broker.
class SquattedFolderTest : public HostileFolderTest {
protected:
    void SetUp() override {
        HostileFolderTest::SetUp();
        if (IsSkipped()) return;
        fs::create_directories(box());
        fs::permissions(box(), fs::perms(01777));
    }
    fs::path box() const { return shared() / "box"; }
    std::string boxFolder() const { return box().string() + kSep; }
    velq::AppendResult append(const std::string& line) {
        return velq::appendLine(boxFolder(), "demo", line, velq::SizeLimit{velq::kSmallestSizeLimit});
    }
    // The lines starting with prefix in the folder's files, by the owner of the file they are in.
    std::map<uid_t, std::size_t> linesByOwner(const std::string& prefix) const {
        std::map<uid_t, std::size_t> found;
        for (const std::string& name : support::listFolder(box())) {
            struct stat st {};
            if (::lstat((box() / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            std::size_t& n = found[st.st_uid];
            for (const std::string& line : support::readLines(box() / name)) n += line.rfind(prefix, 0) == 0;
        }
        return found;
    }
};

TEST_F(SquattedFolderTest, FileMadeFirstIsMovedAsideUntouched) {
    writeFile(box() / "demo.log", "the other's\n");
    ASSERT_EQ(::chown((box() / "demo.log").c_str(), kOther, kOther), 0);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(append("root's " + std::to_string(i) + "\n"), velq::AppendResult::Written);
    EXPECT_EQ(readFile(box() / "demo_00001.log"), "the other's\n");
    struct stat st {};
    ASSERT_EQ(::stat((box() / "demo.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(support::readLines(box() / "demo.log").size(), 10u);
    EXPECT_EQ(linesByOwner("root's").at(0), 10u);
    EXPECT_EQ(linesByOwner("root's").at(kOther), 0u);
}

// A writer that may not move it (neither root nor the folder's owner) treats the file as refused:
// the record goes to the broker, which applies the same rule.
TEST_F(SquattedFolderTest, WriterThatMayNotMoveItIsRefused) {
    writeFile(box() / "demo.log", "the other's\n");
    ASSERT_EQ(::chown((box() / "demo.log").c_str(), kOther, kOther), 0);
    fs::permissions(box() / "demo.log", fs::perms(0666));  // the file's mode would let anyone write
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        support::becomeUnprivileged(65533);
        platform::LogFile file((boxFolder() + "demo.log").c_str(), kSelf);
        const bool refused = file.result() == platform::OpenResult::AccessDenied && !file.othersFileMovable();
        ::_exit(!refused ? 11 : append("the third's\n") == velq::AppendResult::AccessDenied ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readFile(box() / "demo.log"), "the other's\n");
    EXPECT_EQ(support::listFolder(box()), std::vector<std::string>{"demo.log"});
}

// The other account takes the name whenever it finds it free, as fast as it can, and says so over
// a pipe for each file it made: the writer goes on until it has met a few of those squats, however
// the two are scheduled, and writes again after each.
TEST_F(SquattedFolderTest, FileMadeAgainAfterEachRotationReceivesNothing) {
    int squats[2];
    ASSERT_EQ(::pipe(squats), 0);
    const pid_t squatter = ::fork();
    ASSERT_GE(squatter, 0);
    if (squatter == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(squats[0]);
        support::becomeUnprivileged(kOther);
        const std::string name = boxFolder() + "demo.log";
        // Woken the moment a name in the folder is freed: a woken sleeper is run soon even on a
        // busy machine, where one that spins waits for its turn.
        const int freed = ::inotify_init1(IN_CLOEXEC);
        if (freed < 0 || ::inotify_add_watch(freed, box().c_str(), IN_MOVED_FROM | IN_DELETE) < 0) ::_exit(1);
        for (;;) {  // until killed
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            if (fd < 0) {
                char events[4096];
                if (::read(freed, events, sizeof events) <= 0) ::_exit(1);
                continue;
            }
            ::close(fd);
            const char made = 's';
            if (::write(squats[1], &made, 1) != 1) ::_exit(1);
        }
    }
    ::close(squats[1]);
    // The squats told since the last call, waiting up to timeoutMs for one when none is pending.
    const auto told = [&](int timeoutMs) {
        std::size_t n = 0;
        pollfd pending{squats[0], POLLIN, 0};
        while (::poll(&pending, 1, n == 0 ? timeoutMs : 0) == 1) {
            char bytes[256];
            const ssize_t got = ::read(squats[0], bytes, sizeof bytes);
            if (got <= 0) break;
            n += static_cast<std::size_t>(got);
        }
        return n;
    };
    // The name is free before the first record: the first squat takes it.
    std::size_t met = told(10000);
    ASSERT_GT(met, 0u) << "the other account never took the free name";
    // Then only a rotation or a take-back frees it.
    constexpr std::size_t kSquatsAfterRotation = 3;
    const std::size_t first = met;
    std::map<velq::AppendResult, int> results;
    const std::string padding(1000, 'p');  // a rotation every hundred records or so
    int records = 0;
    const auto write = [&] { ++results[append("root's " + std::to_string(records++) + " " + padding + "\n")]; };
    // A functional bound: a writer that never frees the name again would loop for good.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (met < first + kSquatsAfterRotation && std::chrono::steady_clock::now() < deadline) {
        write();
        met += told(0);
    }
    write();  // after the last squat met too
    ::kill(squatter, SIGKILL);
    ::waitpid(squatter, nullptr, 0);
    met += told(0);
    ::close(squats[0]);
    const auto landed = linesByOwner("root's");
    std::size_t othersFiles = 0;
    for (const std::string& name : support::listFolder(box())) {
        struct stat st {};
        if (::lstat((box() / name).c_str(), &st) == 0 && st.st_uid == kOther) ++othersFiles;
    }
    std::printf("%d records: written %d, dropped %d; %zu squats told, %zu files of the other account\n", records,
                results[velq::AppendResult::Written], results[velq::AppendResult::Failed], met, othersFiles);
    EXPECT_GE(met, first + kSquatsAfterRotation) << "the other account never took the name again";
    EXPECT_GE(othersFiles, met);  // each squat made a file, moved aside, never removed
    EXPECT_EQ(landed.count(kOther) ? landed.at(kOther) : 0u, 0u);
    EXPECT_EQ(results[velq::AppendResult::AccessDenied], 0);
    EXPECT_EQ(landed.at(0), static_cast<std::size_t>(results[velq::AppendResult::Written]));
    // The name is taken back in one step: however fast the other account is, no record is lost.
    EXPECT_EQ(results[velq::AppendResult::Written], records);
}

// A root-owned private folder is walked and kept; a cleanup removes it and another account makes
// it again holding a FIFO (read by that account) or a second name of a root-only file at the log
// name. The kept walk writes neither: a record is written only into the folder that was checked.
TEST_F(HostileFolderTest, RemadeKeptFolderIsNotWritten) {
    const fs::path target = secret("demo.log", "root's own record\n");
    const auto before = privateFiles();
    const fs::path kept = shared() / "kept";
    const std::string folder = kept.string() + kSep;
    for (Plant p : {Plant::Fifo, Plant::HardLink}) {
        SCOPED_TRACE(nameOf(p));
        fs::create_directories(kept);
        fs::permissions(kept, fs::perms(0755));
        ASSERT_EQ(velq::appendLine(folder, "demo", "walked\n", velq::SizeLimit{1 << 20}), velq::AppendResult::Written);
        fs::remove_all(kept);
        fs::create_directories(kept);
        ASSERT_EQ(::chown(kept.c_str(), kOther, kOther), 0);
        const std::string path = folder + "demo.log";
        plant(p, path, target);
        const int reader = p == Plant::Fifo ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        for (int i = 0; i < 3; ++i) {
            expectReturns([&] { EXPECT_EQ(velq::appendLine(folder, "demo", "x\n", velq::SizeLimit{1 << 20}), velq::AppendResult::Failed); },
                          "appendLine");
        }
        EXPECT_EQ(privateFiles(), before);
        if (reader >= 0) {
            char byte;
            EXPECT_LE(::read(reader, &byte, 1), 0) << "the FIFO received a record";
            ::close(reader);
        }
        fs::remove_all(kept);
    }
}

// Listings of a folder: each opens it for reading and closes it again once read. (An open alone
// is no listing: the folder a record writes in is kept open for reading, never read.)
class FolderListings {
public:
    explicit FolderListings(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_NOWRITE) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FolderListings() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool watching() const { return fd_ >= 0; }
    // The listings since the last call.
    int made() {
        int listings = 0;
        alignas(inotify_event) char events[8192];
        for (ssize_t got; (got = ::read(fd_, events, sizeof events)) > 0;) {
            for (const char* at = events; at < events + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if ((event->mask & IN_CLOSE_NOWRITE) && (event->mask & IN_ISDIR) && event->len == 0) ++listings;
                at += sizeof(inotify_event) + event->len;
            }
        }
        return listings;
    }

private:
    int fd_;
};

// Another account took every archive name: the full file is kept and written, and the folder is
// listed once for it, not once a record, until the settings are next read.
class ArchiveNamesTakenTest : public support::LoggerFixture {};

TEST_F(ArchiveNamesTakenTest, FolderIsListedOnceUntilTheNextRefresh) {
    writeConfig("[PublicConfig]\nLogPath=" + tmp.folder() + "logs\nLogFileMaxSize=102400\n"
                "[App]\nDirName=app\nLogLevel=trace\n");
    state.core.appName = "App";
    const fs::path folder = tmp.path() / "logs" / "app";
    fs::create_directories(folder);
    for (int n = 1; n <= velq::kArchiveCount; ++n) {
        const int fd = ::open(velq::archiveName(folder.string() + kSep, "demo", n).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const fs::path file = folder / "demo.log";
    writeFile(file, std::string(velq::kSmallestSizeLimit, 'f') + "\n");
    FolderListings listings(folder);
    ASSERT_TRUE(listings.watching());
    record(state, "demo", 1, "%s", "first");
    EXPECT_EQ(listings.made(), 1);
    for (int i = 0; i < 50; ++i) record(state, "demo", 1, "%s", "again");
    EXPECT_EQ(listings.made(), 0);
    EXPECT_EQ(support::readLines(file).size(), 52u);
    // Settings read again, and a name free by then: the file is archived under it.
    fs::remove(velq::archiveName(folder.string() + kSep, "demo", 7));
    testhost::setTick(100000 + velq::kRefreshIntervalMs + 1000);
    record(state, "demo", 1, "%s", "after the refresh");
    EXPECT_EQ(listings.made(), 1);
    EXPECT_EQ(support::readLines(velq::archiveName(folder.string() + kSep, "demo", 7)).size(), 52u);
    ASSERT_EQ(support::readLines(file).size(), 1u);
    EXPECT_NE(support::readLines(file)[0].find("[after the refresh]"), std::string::npos);
}

// A configuration file that cannot be read as one is absent: the records go to the fallback.
class HostileConfigurationTest : public support::LoggerFixture {
protected:
    std::string fallbackFile() const { return fallbackRootFolder() + "VELQlog" + kSep + "demo.log"; }
};

TEST_F(HostileConfigurationTest, FifoReadsAsAbsent) {
    fs::create_directories(configFile().parent_path());
    ASSERT_EQ(::mkfifo(configFile().c_str(), 0666), 0);
    expectReturns([&] { record(state, "demo", 0, "%s", "to the fallback"); }, "logFmt");
    ASSERT_EQ(support::readLines(fallbackFile()).size(), 1u);
    EXPECT_NE(support::readLines(fallbackFile())[0].find("[to the fallback]"), std::string::npos);
    expectReturns([&] { EXPECT_EQ(platform::readIniString(configFile().string(), "PublicConfig", "LogPath", "empty"), "empty"); },
                  "readIniString");
}

TEST_F(HostileConfigurationTest, OversizedReadsAsAbsent) {
    const std::string logs = tmp.folder() + "logs";
    const uintmax_t limit = uintmax_t(64) << 20;
    // Sparse: the keys, then zeros up to the size.
    const std::pair<uintmax_t, const char*> cases[] = {{limit, logs.c_str()}, {limit + 1, "empty"}, {uintmax_t(2) << 30, "empty"}};
    for (auto [size, expected] : cases) {
        writeConfig("[PublicConfig]\nLogPath=" + logs + "\n");
        fs::resize_file(configFile(), size);
        EXPECT_EQ(platform::readIniString(configFile().string(), "PublicConfig", "LogPath", "empty"), expected) << size;
    }
    record(state, "demo", 0, "%s", "to the fallback");
    EXPECT_EQ(support::readLines(fallbackFile()).size(), 1u);
    EXPECT_FALSE(fs::exists(logs));
}

#endif  // !_WIN32

}  // namespace
