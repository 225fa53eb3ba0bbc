// LogDropNotices: what the library drops is told to the system's log, by cause and application,
// at most once a minute each, with the count since the last notice; nothing unless asked for.
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker_client.h"
#include "broker/broker_client_testing.h"
#include "core/drop_notices.h"
#include "core/settings.h"
#include "platform/system_log_testing.h"
#include "record/log_file.h"
#include "record/log_fmt.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace {

using support::kSep;
namespace fs = std::filesystem;

// One notice as the system's log got it: its fields by name.
using Notice = std::map<std::string, std::string>;

#ifndef _WIN32
// The journal's socket, made in a file system of the test's own over /run/systemd: what
// sd_journal_send hands the journal arrives here, as the journal would receive it.
class JournalSocket {
public:
    JournalSocket() {
        // Only in a mount namespace the launcher made for this test, never in its parent's.
        struct stat self {}, parent {};
        const std::string parentNs = "/proc/" + std::to_string(::getppid()) + "/ns/mnt";
        if (::stat("/proc/self/ns/mnt", &self) != 0 || ::stat(parentNs.c_str(), &parent) != 0 ||
            self.st_ino == parent.st_ino) {
            why_ = "not in a mount namespace of its own (run through ctest)";
            return;
        }
        if (::mount("tmpfs", "/run/systemd", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
            why_ = "cannot mount over /run/systemd here";
            return;
        }
        mounted_ = true;
        ::mkdir("/run/systemd/journal", 0755);
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        std::snprintf(at.sun_path, sizeof at.sun_path, "%s", "/run/systemd/journal/socket");
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) why_ = "no socket";
    }
    ~JournalSocket() {
        if (fd_ >= 0) ::close(fd_);
        if (mounted_) ::umount2("/run/systemd", MNT_DETACH);
    }
    const char* unavailable() const { return why_.empty() ? nullptr : why_.c_str(); }

    // The notices that arrived so far (the journal's native form: FIELD=value lines).
    std::vector<Notice> received() {
        std::vector<Notice> out;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            Notice fields;
            std::string_view rest(buffer, static_cast<std::size_t>(n));
            while (!rest.empty()) {
                const std::size_t end = rest.find('\n');
                const std::string_view item = rest.substr(0, end);
                const std::size_t eq = item.find('=');
                if (eq != std::string_view::npos) fields[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
                if (end == std::string_view::npos) break;
                rest.remove_prefix(end + 1);
            }
            out.push_back(fields);
        }
        return out;
    }

private:
    int fd_ = -1;
    bool mounted_ = false;
    std::string why_;
};
#else
// The event log is not kept under Wine: what is shown is the call made, as made, through the
// recorder beside the real call.
std::mutex g_callsGuard;
std::vector<velq::platform::SystemLogCall> g_calls;
void recordCall(const velq::platform::SystemLogCall& call) {
    std::lock_guard<std::mutex> hold(g_callsGuard);
    g_calls.push_back(call);
}

class JournalSocket {  // the same test on Windows reads the recorded ReportEventA calls
public:
    JournalSocket() {
        std::lock_guard<std::mutex> hold(g_callsGuard);
        g_calls.clear();
        velq::platform::recordSystemLogCalls(recordCall);
    }
    ~JournalSocket() { velq::platform::recordSystemLogCalls(nullptr); }
    const char* unavailable() const { return nullptr; }
    std::vector<Notice> received() {
        std::lock_guard<std::mutex> hold(g_callsGuard);
        std::vector<Notice> out;
        for (const auto& call : g_calls) {
            EXPECT_EQ(call.source, "velqlog");
            EXPECT_EQ(call.type, unsigned(EVENTLOG_WARNING_TYPE));
            EXPECT_EQ(call.strings.size(), 4u);
            if (call.strings.size() != 4) continue;
            out.push_back({{"MESSAGE", call.strings[0]},
                           {"VELQLOG_CAUSE", call.strings[1]},
                           {"VELQLOG_APP", call.strings[2]},
                           {"VELQLOG_COUNT", call.strings[3]},
                           {"SYSLOG_IDENTIFIER", call.source},
                           {"EVENT_ID", std::to_string(call.eventId)}});
        }
        g_calls.clear();
        return out;
    }
};
#endif

class DropNoticesTest : public support::LoggerFixture {
protected:
    void SetUp() override {
        if (const char* why = journal.unavailable()) GTEST_SKIP() << why;
        tick = 100000;
        testhost::setTick(tick);
        state.core.appName = "App";
    }
    void configure(const std::string& publicKeys) {
        writeConfig("[PublicConfig]\nLogPath=" + tmp.folder() + "logs\n" + publicKeys + "\n[App]\nLogLevel=trace\n");
    }
    void record(const char* message = "m") {
        const velq::CallSite site{"demo", "t.cpp", 1, "Fn", velq::LevelTrace, 0};
        velq::logFmt(state, site, "%s", message);
    }
    void advance(uint32_t ms) { testhost::setTick(tick += ms); }
    // The settings are read again with the file gone: every record is then let go.
    void loseTheSettings() {
        fs::remove(configFile());
        advance(velq::kRefreshIntervalMs + 1);
    }

    JournalSocket journal;
    uint32_t tick = 0;
};

TEST_F(DropNoticesTest, OneNoticePerMinuteWithTheCountSinceTheLast) {
    configure("LogDropNotices=1");
    record();  // read: notices asked for
    loseTheSettings();
    record();  // the refresh finds no file: dropped
    record();  // the first notice goes first in this call, then this record is dropped too
    record();
    std::vector<Notice> got = journal.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["SYSLOG_IDENTIFIER"], "velqlog");
    EXPECT_EQ(got[0]["VELQLOG_CAUSE"], "settings-unreadable");
    EXPECT_EQ(got[0]["VELQLOG_APP"], "App");
    EXPECT_EQ(got[0]["VELQLOG_COUNT"], "1");
#ifdef _WIN32
    EXPECT_EQ(got[0]["EVENT_ID"], "6");
#else
    EXPECT_EQ(got[0]["PRIORITY"], "4");
#endif
    EXPECT_NE(got[0]["MESSAGE"].find("configuration file could not be read"), std::string::npos) << got[0]["MESSAGE"];
    // Within the minute nothing more goes, whatever is dropped meanwhile.
    for (uint32_t step : {1001u, 20000u, 30000u}) {
        advance(step);
        record();
    }
    EXPECT_TRUE(journal.received().empty());
    advance(10000);  // a minute since the first
    record();
    got = journal.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["VELQLOG_COUNT"], "5");  // the two after the first notice and the three within the minute
}

TEST_F(DropNoticesTest, NothingUnlessAskedFor) {
    for (const char* keys : {"", "LogDropNotices=0"}) {
        configure(keys);
        velq::LoggerState fresh;
        fresh.core.appName = "App";
        const velq::CallSite site{"demo", "t.cpp", 1, "Fn", velq::LevelTrace, 0};
        velq::logFmt(fresh, site, "m");
        loseTheSettings();
        for (int i = 0; i < 3; ++i) {
            advance(velq::kDropNoticeIntervalMs + 1);
            velq::logFmt(fresh, site, "m");
        }
        EXPECT_TRUE(journal.received().empty()) << keys;
    }
}

// Each cause and application on its own: counted where the record is lost, sent by a later call.
TEST_F(DropNoticesTest, EachCauseAndApplicationApart) {
    configure("LogDropNotices=1");
    record();
    velq::countDrop(velq::DropCause::KeptLinesDropped, "A", 3);
    velq::countDrop(velq::DropCause::KeptLinesDropped, "B");
    velq::countDrop(velq::DropCause::FolderRefusedNoBroker, "A", 2);
    {
        const velq::DropScope scope("C\nforged");  // what a thread's call drops is its application's
        velq::countDrop(velq::DropCause::DiskFull);
    }
    advance(1001);
    record();
    std::map<std::string, std::string> seen;  // app/cause -> count
    for (Notice& n : journal.received()) seen[n["VELQLOG_APP"] + "/" + n["VELQLOG_CAUSE"]] = n["VELQLOG_COUNT"];
    const std::map<std::string, std::string> expected{{"A/kept-lines-dropped", "3"},
                                                      {"B/kept-lines-dropped", "1"},
                                                      {"A/folder-refused-no-broker", "2"},
                                                      {"C?forged/disk-full", "1"}};
    EXPECT_EQ(seen, expected);
}

#ifdef _WIN32
// The DLL is the event source's message file: each cause's event id shows the notice's text.
TEST(DropNoticeMessagesTest, TheLibraryHoldsATextForEveryEventId) {
    const std::string dll = (fs::path(velq::platform::executablePath()).parent_path() / "velqlog.dll").string();
    HMODULE library = LoadLibraryExA(dll.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(library, nullptr) << dll;
    for (std::size_t cause = 0; velq::kDropCauseWords[cause]; ++cause) {
        const char* text = velq::kDropCauseWords[cause];
        DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(text)};
        char shown[256] = {};
        const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, library,
                                       DWORD(1 + cause), 0, shown, sizeof shown, reinterpret_cast<va_list*>(args));
        EXPECT_GT(n, 0u) << "event id " << 1 + cause << ": error " << GetLastError();
        EXPECT_EQ(std::string(shown, n).substr(0, std::strlen(text)), text) << "event id " << 1 + cause;
    }
    FreeLibrary(library);
}
#endif

// Threads counting while notices go: every drop is in exactly one notice.
TEST_F(DropNoticesTest, CountsMadeWhileNoticesGoAreNeitherLostNorTwiceSent) {
    configure("LogDropNotices=1");
    record();
    constexpr int kThreads = 4, kDrops = 200000;
    std::atomic<int> finished{0}, rounds{0};
    // Each thread is half-way through its counts at the first notice and not yet done at the
    // second, however the machine schedules them.
    const auto awaitRound = [&](int n) {
        while (rounds.load() < n) std::this_thread::yield();
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kDrops; ++i) {
                if (i == kDrops / 2) awaitRound(1);
                velq::countDrop(velq::DropCause::KeptLinesDropped, "Busy");
            }
            awaitRound(2);
            ++finished;
        });
    uint64_t sent = 0;
    auto collect = [&] {
        for (Notice& n : journal.received())
            if (n["VELQLOG_APP"] == "Busy") sent += std::stoull(n["VELQLOG_COUNT"]);
    };
    while (finished.load() < kThreads) {
        advance(velq::kDropNoticeIntervalMs);
        velq::sendDueDropNotices();
        collect();
        ++rounds;
    }
    for (std::thread& t : threads) t.join();
    advance(velq::kDropNoticeIntervalMs);
    velq::sendDueDropNotices();
    collect();
    EXPECT_EQ(sent, uint64_t(kThreads) * kDrops);
}

#ifndef _WIN32
// A full disk, for real: a small file system of the test's own as the log folder.
TEST_F(DropNoticesTest, DiskFullIsCountedWhereTheWriteFails) {
    fs::create_directories(tmp.path() / "logs");
    if (::mount("tmpfs", (tmp.path() / "logs").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small file system here";
    configure("LogDropNotices=1\nLogFileMaxSize=1048576");
    const std::string padding(4000, 'p');
    for (int i = 0; i < 40; ++i) record(padding.c_str());
    advance(velq::kDropNoticeIntervalMs);
    record();
    ::umount2((tmp.path() / "logs").c_str(), MNT_DETACH);
    std::vector<Notice> got = journal.received();
    ASSERT_EQ(got.size(), 2u);  // the first at once, the rest a minute later
    for (Notice& n : got) {
        EXPECT_EQ(n["VELQLOG_CAUSE"], "disk-full");
        EXPECT_EQ(n["VELQLOG_APP"], "App");
    }
    EXPECT_EQ(got[0]["VELQLOG_COUNT"], "1");
    EXPECT_GE(std::stoi(got[1]["VELQLOG_COUNT"]), 20);  // 64 KiB takes about 16 of the 40
}

// A full file with every archive name taken keeps growing: each record that meets it is counted.
TEST_F(DropNoticesTest, FullFileWithNoArchiveNameLeft) {
    configure("LogDropNotices=1\nLogFileMaxSize=102400");
    const std::string folder = tmp.folder() + "logs" + kSep;
    fs::create_directories(folder);
    // 65534 names are made and removed far sooner in memory.
    const bool inMemory = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0;
    for (int n = 1; n <= velq::kArchiveCount; ++n) fs::create_directory(velq::archiveName(folder, "demo", n));
    support::writeFile(folder + "demo.log", std::string(velq::kSmallestSizeLimit, 'f'));
    for (int i = 0; i < 3; ++i) record();
    advance(velq::kDropNoticeIntervalMs);
    record();
    if (inMemory) ::umount2(folder.c_str(), MNT_DETACH);
    std::vector<Notice> got = journal.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["VELQLOG_CAUSE"], "no-archive-name");
    EXPECT_EQ(got[0]["VELQLOG_COUNT"], "1");
    EXPECT_EQ(got[1]["VELQLOG_COUNT"], "2");
    EXPECT_NE(got[0]["MESSAGE"].find("grows past its limit"), std::string::npos) << got[0]["MESSAGE"];
}

// Refused lines wait for the broker; with none there, those past the bound are the ones lost.
TEST_F(DropNoticesTest, LinesKeptForAnAbsentBrokerPastTheBound) {
    configure("LogDropNotices=1");
    record();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + tmp.folder() + "no-bus").c_str(), 1);
    // The first line shows the worker that no bus is there; the rest wait past the bound.
    velq::forwardRecord("Refused", "demo", "a line");
    ASSERT_TRUE(velq::settleBrokerHandOffs());
    for (uint32_t i = 1; i < velq::kBrokerKeptLines + 5; ++i) velq::forwardRecord("Refused", "demo", "a line");
    EXPECT_EQ(velq::brokerCounts().dropped, 5u);
    velq::discardKeptBrokerLines();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    advance(1001);
    record();
    std::vector<Notice> got = journal.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["VELQLOG_CAUSE"], "folder-refused-no-broker");
    EXPECT_EQ(got[0]["VELQLOG_APP"], "Refused");
    EXPECT_EQ(got[0]["VELQLOG_COUNT"], "5");
}
#endif

}  // namespace
