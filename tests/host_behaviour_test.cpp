// What a host process does to the library it loads: it cancels threads inside a call, forks
// while other threads log, uses up its descriptors, has its configuration rewritten in place under
// it, and hands it very long records. The entry points are called as a host calls them (compiled
// into this program over the pinned host); whatever may kill or hang runs in a child process.
#include <velqlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auxiliary/auxiliary.h"
#include "exports/logger_state.h"
#include "perapp/log_fmt_ex.h"
#include "record/log_fmt.h"
#include "fake_host.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#ifndef _WIN32
// Every allocation of this program counted, the library's included: what one record needs is
// the highest count during its call less the count before it.
namespace {
std::atomic<int64_t> g_liveBytes{0};
std::atomic<int64_t> g_peakBytes{0};
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    const int64_t live = g_liveBytes += static_cast<int64_t>(malloc_usable_size(p));
    int64_t peak = g_peakBytes.load();
    while (live > peak && !g_peakBytes.compare_exchange_weak(peak, live)) {
    }
    return p;
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    if (!p) return;
    g_liveBytes -= static_cast<int64_t>(malloc_usable_size(p));
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
#endif

namespace {

namespace fs = std::filesystem;
using support::kSep;

// Each entry point, called once as a host calls it.
struct EntryCall {
    const char* name;
    void (*call)();
};
const EntryCall kCalls[] = {
    {"logInit", [] { logInit(nullptr, "App"); }},
    {"logTermainal", [] { logTermainal(); }},
    {"logFmt", [] { logFmt("fmt", "host.cpp", 1, "Fn", 1, 0, "record %s", "fmt"); }},
    {"logFmtEx", [] { logFmtEx("App", "ex", "host.cpp", 1, "Fn", 1, 0, "record %d", 7); }},
    {"logOneItem", [] { logOneItem("App", "one", "one item"); }},
    {"logStringArray", [] { logStringArray("list", "host.cpp", 1, "Fn", "items", {"a", "b"}); }},
    {"logVectoruchar",
     [] {
         static const unsigned char bytes[] = {1, 2, 3};
         logVectoruchar("bytes", "host.cpp", 1, "Fn", "bytes", bytes, 3);
     }},
    {"logTradeInfo", [] { logTradeInfo("trade"); }},
};
// What kCalls write: whole lines are these, or records ending in one of these messages.
const std::set<std::string> kRawLines = {"one item", "trade"};
const std::vector<std::string> kMessages = {"[record fmt]", "[record 7]", "[items [a b]]", "[bytes 010203]"};

class HostTest : public support::LoggerFixture {
protected:
    std::string logRoot() const { return tmp.folder() + "logs"; }
    fs::path appFolder() const { return fs::path(logRoot()) / "app"; }
    fs::path tradeLog() const { return tmp.path() / "trade" / "trade.log"; }
    std::string configText() const {
        return "[PublicConfig]\nLogPath=" + logRoot() + "\nLogFileMaxSize=1000000000\n[App]\nDirName=app\n" +
               "LogLevel=trace\n[QOJConfig]\nTradeLogPath=" + tradeLog().string() + "\n";
    }
    // The application's folder is made too, as logOneItem makes none.
    void configure() {
        writeConfig(configText());
        fs::create_directories(appFolder());
    }

    // Every line of every file the calls wrote, by file.
    std::map<std::string, std::vector<std::string>> linesWritten() const {
        std::map<std::string, std::vector<std::string>> lines;
        for (const fs::path& root : {fs::path(logRoot()), tradeLog().parent_path()}) {
            if (!fs::exists(root)) continue;
            for (const std::string& file : support::filesUnder(root))
                lines[(root / file).string()] = support::readLines(root / file);
        }
        return lines;
    }
    void expectEveryLineWhole() const {
        std::size_t count = 0;
        for (const auto& [file, lines] : linesWritten())
            for (const std::string& line : lines) {
                ++count;
                if (kRawLines.count(line)) continue;
                bool record = line.rfind("[2024-03-05 14:07:09.042] [loglevel=", 0) == 0;
                bool ends = false;
                for (const std::string& message : kMessages)
                    ends = ends || (line.size() > message.size() &&
                                    line.compare(line.size() - message.size(), message.size(), message) == 0);
                EXPECT_TRUE(record && ends) << file << ": " << line;
            }
        EXPECT_GT(count, 0u);
    }
};

// A configuration that cannot be opened (every descriptor in use; on Windows, held open without
// sharing) says nothing of what it holds: the settings in force stay, and once it can be opened
// again the next call reads it and writes where it says. Nothing goes to the fallback root.
struct DescriptorCase {
    const char* name;
    bool servedBefore;  // the entry point has settings in force when the descriptors run out
    void (*log)(velq::LoggerState&, const char* text);
    const char* file;  // where its records go, under the test's folder
};
class ConfigurationUnreadable : public HostTest, public ::testing::WithParamInterface<DescriptorCase> {};



const DescriptorCase kDescriptorCases[] = {
    {"logFmt", true,
     [](velq::LoggerState& s, const char* text) { velq::logFmt(s, {"fmt", "host.cpp", 1, "Fn", 1, 0}, "%s", text); },
     "logs/app/fmt.log"},
    {"logFmtEx", true,
     [](velq::LoggerState& s, const char* text) { support::logFmtEx(s, "App", {"ex", "host.cpp", 1, "Fn", 1, 0}, "%s", text); },
     "logs/app/ex.log"},
    {"logOneItem", true, [](velq::LoggerState& s, const char* text) { velq::logOneItem(s, "App", "one", text); },
     "logs/app/one.log"},
    {"logTradeInfo", false, [](velq::LoggerState& s, const char* text) { velq::logTradeInfo(s, text); },
     "trade/trade.log"},
};

INSTANTIATE_TEST_SUITE_P(EntryPoints, ConfigurationUnreadable, ::testing::ValuesIn(kDescriptorCases),
                         [](const auto& info) { return std::string(info.param.name); });

#ifdef _WIN32
TEST_P(ConfigurationUnreadable, HeldWithoutSharingThenReadAgain) {
    const DescriptorCase& c = GetParam();
    configure();
    velq::initialise(state, "App");
    if (c.servedBefore) c.log(state, "before");
    testhost::setTick(106000);  // a refresh is due
    const HANDLE held = CreateFileA(configFile().string().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    c.log(state, "while held");
    CloseHandle(held);
    c.log(state, "after");
    std::vector<std::string> expected;
    for (const char* text : {"before", "while held", "after"})
        if (c.servedBefore || std::string(text) == "after") expected.push_back(text);
    const std::vector<std::string> lines = support::readLines(tmp.path() / c.file);
    ASSERT_EQ(lines.size(), expected.size()) << c.file;
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
    EXPECT_FALSE(fs::exists(fallbackRootFolder())) << "written into the fallback root";
}
#endif

#ifndef _WIN32

// Runs body in a forked child; its wait status. body's value is the child's exit code.
int inChild(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) _exit(body());
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

std::string describe(int status) {
    if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
    return "killed by signal " + std::to_string(WTERMSIG(status));
}

void* callUntilCancelled(void* entry) {
    for (;;) {
        static_cast<const EntryCall*>(entry)->call();
        pthread_testcancel();  // where the host's own thread would next be cancelled
    }
}

// Threads cancelled while they loop over the entry points are cancelled between calls: the
// process lives on, no other process finds the lock held or abandoned, and no line is cut.
TEST_F(HostTest, CancelledThreadsLeaveTheProcessTheLockAndEveryLineWhole) {
    configure();
    const int status = inChild([] {
        alarm(20);  // a hang is a failure, not a stuck run
        logInit(nullptr, "App");
        std::vector<pthread_t> threads;
        for (int round = 0; round < 2; ++round)
            for (const EntryCall& entry : kCalls) {
                pthread_t thread;
                if (pthread_create(&thread, nullptr, callUntilCancelled, const_cast<EntryCall*>(&entry)) != 0) return 10;
                threads.push_back(thread);
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (pthread_t thread : threads) pthread_cancel(thread);
        for (pthread_t thread : threads) {
            void* result = nullptr;
            pthread_join(thread, &result);
            if (result != PTHREAD_CANCELED) return 11;
        }
        // Another process takes the lock within its own wait: none of the threads kept it.
        const int other = inChild([] {
            auto lock = velq::platform::openNamedLock(velq::processLockName("App"));
            if (!lock) return 12;
            const velq::platform::WaitResult got = velq::platform::waitFor(*lock, velq::kLockWaitMs);
            return got == velq::platform::WaitResult::Acquired ? 0 : got == velq::platform::WaitResult::Abandoned ? 13 : 14;
        });
        return WIFEXITED(other) ? WEXITSTATUS(other) : 15;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << describe(status) << " (11: a thread was not cancelled, 13: the lock was left abandoned, 14: held)";
    expectEveryLineWhole();
}

// A fork child logs through every entry point while four threads of its parent log through them
// too: no child waits on a lock some thread of its parent held at the fork, and every child's
// records are written. (The broker is absent: nothing here is refused.)
TEST_F(HostTest, ForkChildrenOfLoggingThreadsNeverHangAndWriteEveryRecord) {
#if defined(__SANITIZE_ADDRESS__)
    // This toolchain's AddressSanitizer takes no lock of its allocator across fork: a child can
    // wait on one that another thread of its parent held, whatever the library does.
    GTEST_SKIP() << "the sanitizer's allocator cannot follow a fork child of allocating threads";
#endif
    configure();
    const fs::path outcome = tmp.path() / "outcome";
    const int status = inChild([&] {
        logInit(nullptr, "App");
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&] {
                while (!stop)
                    for (const EntryCall& entry : kCalls) entry.call();
            });
        constexpr int kForks = 400, kInFlight = 16;
        int hung = 0, failed = 0;
        std::string pids;
        std::vector<pid_t> running;
        auto reap = [&] {
            int child = 0;
            waitpid(running.front(), &child, 0);
            running.erase(running.begin());
            if (WIFSIGNALED(child) && WTERMSIG(child) == SIGALRM) ++hung;
            else if (!WIFEXITED(child) || WEXITSTATUS(child) != 0) ++failed;
        };
        for (int n = 0; n < kForks; ++n) {
            const pid_t child = fork();
            if (child == 0) {
                alarm(3);
                const std::string tag = "child " + std::to_string(getpid());
                logFmt("fork", "host.cpp", 1, "Fn", 1, 0, "%s fmt", tag.c_str());
                logFmtEx("App", "forkex", "host.cpp", 1, "Fn", 1, 0, "%s ex", tag.c_str());
                logOneItem("App", "forkone", (tag + " one").c_str());
                logStringArray("forklist", "host.cpp", 1, "Fn", tag.c_str(), {"list"});
                const unsigned char byte = 0xab;
                logVectoruchar("forkbytes", "host.cpp", 1, "Fn", tag.c_str(), &byte, 1);
                logTradeInfo((tag + " trade").c_str());
                _exit(0);
            }
            if (child < 0) {
                ++failed;
                continue;
            }
            pids += std::to_string(child) + "\n";
            running.push_back(child);
            if (running.size() >= kInFlight) reap();
        }
        while (!running.empty()) reap();
        stop = true;
        for (std::thread& thread : threads) thread.join();
        support::writeFile(outcome, std::to_string(hung) + " " + std::to_string(failed) + "\n" + pids);
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);

    std::istringstream in(support::readFile(outcome));
    int hung = -1, failed = -1;
    in >> hung >> failed;
    EXPECT_EQ(hung, 0) << "children hung";
    EXPECT_EQ(failed, 0) << "children failed";
    // "child <pid> <what>" of every line, the record's closing bracket taken off.
    std::set<std::string> seen;
    for (const auto& [file, lines] : linesWritten())
        for (const std::string& line : lines) {
            const std::size_t at = line.find("child ");
            if (at == std::string::npos) continue;
            std::string said = line.substr(at);
            if (line[0] == '[' && !said.empty() && said.back() == ']') said.pop_back();
            seen.insert(said);
        }
    int missing = 0;
    std::string first;
    for (std::string pid; in >> pid;)
        for (const char* what : {"fmt", "ex", "one", "[list]", "ab", "trade"})
            if (!seen.count("child " + pid + " " + what) && missing++ == 0) first = pid + " " + what;
    EXPECT_EQ(missing, 0) << "records of fork children missing, the first: " << first;
}

TEST_P(ConfigurationUnreadable, DescriptorsUsedUpThenReadAgain) {
    const DescriptorCase& c = GetParam();
    configure();
    velq::initialise(state, "App");
    if (c.servedBefore) c.log(state, "before");
    testhost::setTick(106000);  // a refresh is due

    rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    rlimit lowered = limit;
    lowered.rlim_cur = 256;  // so that using them up takes few
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    const int error = errno;
    c.log(state, "while used up");  // lost: no file can be opened
    for (int fd : taken) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &limit);
    ASSERT_EQ(error, EMFILE);

    c.log(state, "after");
    const std::vector<std::string> lines = support::readLines(tmp.path() / c.file);
    ASSERT_FALSE(lines.empty()) << c.file;
    EXPECT_NE(lines.back().find("after"), std::string::npos) << lines.back();
    EXPECT_FALSE(fs::exists(fallbackRootFolder())) << "written into the fallback root";
}

// One record never needs much more memory than the line it writes, however long that is.
struct LongRecordCase {
    const char* name;
    std::size_t messageBytes;  // of the message in the line
    void (*log)(velq::LoggerState&, const std::string& text, const std::vector<std::string>& items,
                const std::vector<unsigned char>& bytes);
};
class LongRecordTest : public HostTest, public ::testing::WithParamInterface<LongRecordCase> {};

constexpr std::size_t kLong = std::size_t(16) << 20;
const LongRecordCase kLongRecords[] = {
    {"logFmtPlainText", kLong,
     [](velq::LoggerState& s, const std::string& text, const auto&, const auto&) {
         velq::logFmt(s, {"big", "host.cpp", 1, "Fn", 1, 0}, "%s", text.c_str());
     }},
    {"logFmtPrintf", kLong + 2,
     [](velq::LoggerState& s, const std::string& text, const auto&, const auto&) {
         velq::logFmt(s, {"big", "host.cpp", 1, "Fn", 1, 0}, "%d %s", 7, text.c_str());
     }},
    {"logFmtEx", kLong,
     [](velq::LoggerState& s, const std::string& text, const auto&, const auto&) {
         support::logFmtEx(s, "App", {"big", "host.cpp", 1, "Fn", 1, 0}, "%s", text.c_str());
     }},
    {"logOneItem", kLong,
     [](velq::LoggerState& s, const std::string& text, const auto&, const auto&) {
         velq::logOneItem(s, "App", "big", text.c_str());
     }},
    {"logTradeInfo", kLong,
     [](velq::LoggerState& s, const std::string& text, const auto&, const auto&) { velq::logTradeInfo(s, text.c_str()); }},
    {"logVectoruchar", 4 + kLong,
     [](velq::LoggerState& s, const std::string&, const auto&, const std::vector<unsigned char>& bytes) {
         velq::logVectoruchar(s, {"big", "host.cpp", 1, "Fn", 0, 0}, "dump", bytes.data(), int(bytes.size()));
     }},
    {"logStringArray", 5 + kLong,
     [](velq::LoggerState& s, const std::string&, const std::vector<std::string>& items, const auto&) {
         velq::logStringArray(s, {"big", "host.cpp", 1, "Fn", 0, 0}, "list", items);
     }},
};

TEST_P(LongRecordTest, NeedsAtMostTwiceItsLine) {
    const LongRecordCase& c = GetParam();
    configure();
    velq::initialise(state, "App");
    const std::string text(kLong, 'x');
    const std::vector<std::string> items(16, std::string(kLong / 16 - 1, 'y'));  // with blanks: kLong + 1 in "[...]"
    const std::vector<unsigned char> bytes(kLong / 2, 0x5a);
    c.log(state, "warm", {}, {});  // settings read, folders made

    const int64_t before = g_liveBytes.load();
    g_peakBytes = before;
    c.log(state, text, items, bytes);
    const int64_t needed = g_peakBytes.load() - before;

    std::size_t longest = 0;
    for (const auto& [file, lines] : linesWritten())
        for (const std::string& line : lines) longest = std::max(longest, line.size());
    ASSERT_GE(longest, c.messageBytes) << "the long record was not written";
    EXPECT_LE(needed, int64_t(2 * longest)) << needed << " bytes for a line of " << longest;
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, LongRecordTest, ::testing::ValuesIn(kLongRecords),
                         [](const auto& info) { return std::string(info.param.name); });

#endif  // !_WIN32

// A configuration rewritten in place (truncated, then written in two parts) every millisecond
// while writers with settings in force log and refreshes are due at every call: no half-written
// value is ever applied. No stray folder is made, nothing lands in the fallback root, and every
// record reaches its file. Replacing the file whole is what the library picks up.
TEST_F(HostTest, ConfigurationRewrittenInPlaceIsNeverAppliedHalfWritten) {
    const std::string ini = configText();
    configure();
    velq::initialise(state, "App");
    using Writer = void (*)(velq::LoggerState&);
    const Writer writers[] = {
        [](velq::LoggerState& s) { velq::logFmt(s, {"fmt", "host.cpp", 1, "Fn", 1, 0}, "record %s", "fmt"); },
        [](velq::LoggerState& s) { support::logFmtEx(s, "App", {"ex", "host.cpp", 1, "Fn", 1, 0}, "record %d", 7); },
        [](velq::LoggerState& s) { velq::logOneItem(s, "App", "one", "one item"); },
    };
    std::vector<int> written(std::size(writers), 1);
    for (Writer w : writers) w(state);  // the settings in force
    testhost::runWallClockAsIs();  // from here on a file just written looks just written

    std::atomic<bool> stop{false};
    std::thread rewriter([&] {
        std::mt19937 random(26);
        const std::string path = configFile().string();
        while (!stop) {
            if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
                const std::size_t cut = 1 + random() % (ini.size() - 1);
                std::fwrite(ini.data(), 1, cut, f);
                std::fflush(f);
                std::fwrite(ini.data() + cut, 1, ini.size() - cut, f);
                std::fclose(f);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread ticker([&] {
        for (uint32_t tick = 100000; !stop; std::this_thread::sleep_for(std::chrono::milliseconds(1)))
            testhost::setTick(tick += 5001);
    });
    std::vector<std::thread> logging;
    for (std::size_t i = 0; i < std::size(writers); ++i)
        logging.emplace_back([&, i] {
            while (!stop) {
                writers[i](state);
                ++written[i];
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    rewriter.join();
    ticker.join();
    for (std::thread& t : logging) t.join();

    EXPECT_EQ(support::listFolder(tmp.path()), (std::vector<std::string>{"logs", "pf"})) << "stray folders";
    EXPECT_EQ(support::listFolder(logRoot()), std::vector<std::string>{"app"}) << "stray folders";
    EXPECT_EQ(support::listFolder(appFolder()), (std::vector<std::string>{"ex.log", "fmt.log", "one.log"}));
    const char* files[] = {"fmt.log", "ex.log", "one.log"};
    for (std::size_t i = 0; i < std::size(files); ++i)
        EXPECT_EQ(support::readLines(appFolder() / files[i]).size(), std::size_t(written[i])) << files[i];
    expectEveryLineWhole();

    // A whole new file put in place by a rename is taken at the first refresh once it has had
    // its second.
    const fs::path replacement = tmp.path() / "pf" / "new.ini";
    support::writeFile(replacement, "[PublicConfig]\nLogPath=" + tmp.folder() + "moved\n[App]\nDirName=app\nLogLevel=trace\n");
    fs::rename(replacement, configFile());
    testhost::letWallClockPass(velq::platform::kIniSettleNs);
    testhost::setTick(900000);
    writers[0](state);
    EXPECT_EQ(support::readLines(tmp.path() / "moved" / "app" / "fmt.log").size(), 1u);
}

}  // namespace

namespace {

// A file changed within the last second: used by a process with no settings yet (for want of any
// other), never in place of settings in force; taken once it has been left alone for a second.
TEST_F(HostTest, FileJustChangedStandsInOnlyForNothing) {
    // Files written from here on look just written, however slowly the test runs.
    constexpr int64_t kBehind = 60 * velq::platform::kIniSettleNs;
    testhost::runWallClockAsIs();
    testhost::letWallClockPass(-kBehind);
    auto configureRoot = [&](const std::string& root) {
        support::writeFile(configFile(), "[PublicConfig]\nLogPath=" + tmp.folder() + root + "\n[App]\nDirName=app\nLogLevel=trace\n");
    };
    auto record = [&](const char* text) {
        velq::logFmt(state, {"fmt", "host.cpp", 1, "Fn", 1, 0}, "%s", text);
        support::logFmtEx(state, "App", {"ex", "host.cpp", 1, "Fn", 1, 0}, "%s", text);
    };
    auto messagesIn = [&](const std::string& root, const char* file) {
        std::vector<std::string> said;
        for (const std::string& line : support::readLines(tmp.path() / root / "app" / file))
            said.push_back(line.substr(line.rfind('[') + 1));
        return said;
    };
    velq::initialise(state, "App");
    configureRoot("first");
    record("nothing in force");
    configureRoot("second");
    testhost::setTick(106000);
    record("first in force");
    testhost::letWallClockPass(kBehind + velq::platform::kIniSettleNs);
    testhost::setTick(106001);  // read again at the next call, not after another 5000 ms
    record("second settled");
    for (const char* file : {"fmt.log", "ex.log"}) {
        EXPECT_EQ(messagesIn("first", file), (std::vector<std::string>{"nothing in force]", "first in force]"})) << file;
        EXPECT_EQ(messagesIn("second", file), std::vector<std::string>{"second settled]"}) << file;
    }
}

}  // namespace
