// The broker service's own logic, called directly, whatever transport carries its calls: the
// command line, the name and line rules, the checks of the sender and the budgets.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker_address.h"
#include "broker_service.h"
#include "core/call_site.h"
#include "record/record_line.h"
#include "test_support.h"
#include "fake_host.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace {

using support::kSep;
namespace fs = std::filesystem;
using velqbroker::Verdict;

TEST(BrokerOptionsTest, EachOptionSetsItsLimit) {
    struct Case {
        const char* option;
        std::function<double(const velqbroker::Options&)> read;
    } cases[] = {
        {"--rate", [](const auto& o) { return o.limits.recordsPerSecond; }},
        {"--burst", [](const auto& o) { return o.limits.recordBurst; }},
        {"--byte-rate", [](const auto& o) { return o.limits.bytesPerSecond; }},
        {"--byte-burst", [](const auto& o) { return o.limits.byteBurst; }},
        {"--busy-ms", [](const auto& o) { return o.limits.busyMsPerSecond; }},
        {"--busy-burst-ms", [](const auto& o) { return o.limits.busyBurstMs; }},
        {"--trade-byte-rate", [](const auto& o) { return o.limits.tradeBytesPerSecond; }},
        {"--trade-byte-burst", [](const auto& o) { return o.limits.tradeByteBurst; }},
        {"--new-logs", [](const auto& o) { return o.limits.newLogs; }},
        {"--new-log-seconds", [](const auto& o) { return o.limits.newLogSeconds; }},
        {"--report-seconds", [](const auto& o) { return o.limits.reportSeconds; }},
        {"--idle-seconds", [](const auto& o) { return o.idleSeconds; }},
    };
    for (const Case& c : cases) {
        velqbroker::Options options;
        std::string error;
        ASSERT_TRUE(velqbroker::parseOptions({c.option, "7.5e0"}, options, error)) << c.option << ": " << error;
        EXPECT_EQ(c.read(options), std::string(c.option) == "--report-seconds" ? 7 : 7.5) << c.option;
        // Only that one: the others keep their defaults.
        const velqbroker::Options defaults;
        int changed = 0;
        for (const Case& other : cases) changed += other.read(options) != other.read(defaults);
        EXPECT_EQ(changed, 1) << c.option;
    }
}

TEST(BrokerOptionsTest, CommandLinesReadOrRefused) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        const char* error;  // what the message says when refused
    } cases[] = {
        {{}, true, ""},
        {{"", "--rate", "5", ""}, true, ""},  // an activation file's blanks
        {{"--log", "/tmp/some log"}, true, ""},
        {{"--rate", "0"}, true, ""},
        {{"--rate"}, false, "no value for --rate"},
        {{"--rate", ""}, false, "bad value for --rate: "},
        {{"--rate", "five"}, false, "bad value for --rate: five"},
        {{"--rate", "5x"}, false, "bad value for --rate: 5x"},
        {{"--rate", "-1"}, false, "bad value for --rate: -1"},
        {{"--rate", "nan"}, false, "bad value for --rate: nan"},
        {{"--speed", "5"}, false, "unknown option --speed"},
        {{"--rate", "5", "--log"}, false, "no value for --log"},
    };
    for (const Case& c : cases) {
        velqbroker::Options options;
        std::string error;
        std::string shown;
        for (const std::string& arg : c.args) shown += "[" + arg + "]";
        EXPECT_EQ(velqbroker::parseOptions(c.args, options, error), c.ok) << shown;
        EXPECT_EQ(error, c.error) << shown;
    }
    velqbroker::Options options;
    std::string error;
    ASSERT_TRUE(velqbroker::parseOptions({"--log", "/tmp/some log", "--rate", "5"}, options, error));
    EXPECT_EQ(options.logFile, "/tmp/some log");
    EXPECT_EQ(options.limits.recordsPerSecond, 5);
}

TEST(BrokerNamesTest, OnlyPlainNamesSelectAFile) {
    struct Case {
        std::string name;
        bool plain;
    } cases[] = {
        {"demo", true},
        {"demo.log", true},
        {"my app-1_x", true},
        {"\xc3\xa9t\xc3\xa9", true},
        {std::string(255, 'n'), true},
        {std::string(256, 'n'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"a..b", false},
        {".hidden", true},
        {"a/b", false},
        {"a\\b", false},
        {"C:demo", false},
        {"a*", false},
        {"a?", false},
        {"a\"b", false},
        {"a<b", false},
        {"a>b", false},
        {"a|b", false},
        {"de\tmo", false},
        {"a\nb", false},
        {std::string("a\0b", 3), false},
        {"a\x7f", false},
        {"CON", false},
        {"con", false},
        {"Con.log", false},
        {"PRN", false},
        {"AUX", false},
        {"NUL.txt", false},
        {"CONIN$", false},
        {"CONOUT$", false},
        {"COM1", false},
        {"lpt9.log", false},
        {"COM10", true},
        {"CONSOLE", true},
        {"COMX", true},
        {"nul_", true},
    };
    for (const Case& c : cases) EXPECT_EQ(velqbroker::isPlainName(c.name), c.plain) << "[" << c.name << "]";
}

// The name a sender's line must carry, from its executable's link.
TEST(BrokerSenderTest, ProgramNameOfAnExecutable) {
    const std::pair<const char*, const char*> cases[] = {{"/usr/bin/client", "client"},
                                                         {"/usr/bin/client (deleted)", "client"},
                                                         {"/opt/a b/my app", "my app"},
                                                         {"/tmp/x (deleted) (deleted)", "x (deleted)"},
                                                         {"client", "client"},
                                                         {" (deleted)", " (deleted)"}};
    for (const auto& [path, name] : cases) EXPECT_EQ(velqbroker::programNameOf(path), name) << path;
}

// The pid a written line names is the one the service verified; the rest of the line stays.
TEST(BrokerSenderTest, WriterPidIsReplacedInTheWriterFieldOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"[2024-03-05 14:07:09.042] [loglevel=trace ] [status=0x00000005] <<===>> [pid(prog:1) tid(7)] [main.cpp(9)] [Fn] [m]",
         "[2024-03-05 14:07:09.042] [loglevel=trace ] [status=0x00000005] <<===>> [pid(prog:4242) tid(7)] [main.cpp(9)] [Fn] [m]"},
        // The name may hold a colon.
        {"[2024-03-05 14:07:09.042] [loglevel=trace ] [status=0x00000005] <<===>> [pid(a:b:527) tid(7)] [main.cpp(9)] [Fn] [m]",
         "[2024-03-05 14:07:09.042] [loglevel=trace ] [status=0x00000005] <<===>> [pid(a:b:4242) tid(7)] [main.cpp(9)] [Fn] [m]"},
        {"[2024-03-05 14:07:09.042] [loglevel=trace ] [status=0x00000005] <<===>> [pid(prog:1) tid(7)] [main.cpp(9)] [Fn] "
         "[pid(prog:1) tid(1)]",
         "[2024-03-05 14:07:09.042] [loglevel=trace ] [status=0x00000005] <<===>> [pid(prog:4242) tid(7)] [main.cpp(9)] [Fn] "
         "[pid(prog:1) tid(1)]"},
        {"no record line", "no record line"},
    };
    for (const auto& [sent, wanted] : cases) EXPECT_EQ(velqbroker::withWriterPid(sent, 4242), wanted) << sent;
}

TEST(BrokerLinesTest, LevelIsReadAsTheLibrarySpellsIt) {
    const std::pair<std::string, int32_t> cases[] = {
        {"[2024-03-05 14:07:09.042] [loglevel=error!] [status=0x00000005] <<===>> [pid(p:1) tid(1)] [main.cpp(9)] [Fn] [m]",
         velq::LevelError},
        {"[2024-03-05 14:07:09.042] [loglevel=notice] [status=0x00000005] <<===>> [pid(p:1) tid(1)] [main.cpp(9)] [Fn] [m]",
         velq::LevelNotice},
        {"[2024-03-05 14:07:09.042] [loglevel=trace ] [status=0x00000005] <<===>> [pid(p:1) tid(1)] [main.cpp(9)] [Fn] [m]",
         velq::LevelTrace},
        {"no level field [loglevel=trace ]", velq::LevelError},
    };
    for (const auto& [line, level] : cases) EXPECT_EQ(velqbroker::levelOfRecord(line), level) << line;
}

TEST(BrokerLinesTest, ControlCharactersAreFoundWhereverTheyAre) {
    struct Case {
        std::string line;
        bool control;
    } cases[] = {
        {"", false},
        {"plain text", false},
        {"a\tb", false},
        {"\xc3\xa9t\xc3\xa9", false},
        {"\xff\xfe not UTF-8", false},
        {"a\xc2\xa0" "b", false},      // no-break space
        {"a\xe2\x80\xa7", false},      // the character before the line separator
        {"a\xc2", false},              // a lead byte at the end
        {"a\xe2\x80", false},          // a cut three-byte character
        {std::string("a\0b", 3), true},
        {"\x01", true},
        {"a\x07", true},
        {"a\bb", true},
        {"a\nb", true},
        {"a\vb", true},
        {"a\fb", true},
        {"a\rb", true},
        {"\x1b[2J", true},
        {"a\x1f", true},
        {"a\x7f", true},
        {"a\xc2\x80", true},
        {"a\xc2\x85", true},  // NEL
        {"a\xc2\x9b" "31m", true},  // CSI
        {"a\xc2\x9f", true},
        {"a\xe2\x80\xa8", true},  // line separator
        {"a\xe2\x80\xa9", true},  // paragraph separator
        {"text, then at the end\x1b", true},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (unsigned char ch : c.line) shown += std::to_string(ch) + " ";
        EXPECT_EQ(velqbroker::hasControlCharacter(c.line), c.control) << shown;
    }
}

TEST(BrokerVerdictsTest, EachHasItsOwnName) {
    std::vector<std::string> names;
    for (int v = 0; v < velqbroker::kVerdicts; ++v) names.push_back(velqbroker::verdictName(static_cast<Verdict>(v)));
    EXPECT_EQ(names[0], "written");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
}

// The service called directly with a process the test describes.
class SenderChecksTest : public support::LoggerFixture {
protected:
    void SetUp() override {
        writeConfig("[PublicConfig]\nLogPath=" + tmp.folder() + "logs\n[App]\nDirName=app\nLogLevel=trace\n[QOJConfig]\nTradeLogPath=" +
                    tmp.folder() + "trade" + kSep + "t.log\n");
        fs::create_directories(tmp.path() / "logs" / "app");
        fs::create_directories(tmp.path() / "trade");
    }
    // The line a library of that program writes at the fake host's pinned time, spelled out.
    static std::string line(std::string_view program, uint32_t pid, const std::string& message = "m",
                            int32_t level = 1, uint32_t tid = 0) {
        const char* const levelField = level == 2 ? "notice" : level == 3 ? "trace " : "error!";
        return "[2024-03-05 14:07:09.042] [loglevel=" + std::string(levelField) + "] [status=0x00000005] <<===>> [pid(" +
               std::string(program) + ":" + std::to_string(pid) + ") tid(" + std::to_string(tid ? tid : pid) +
               ")] [main.cpp(9)] [Fn] [" + message + "]";
    }
    std::vector<std::string> written(const char* app = "app", const char* log = "demo") const {
        const fs::path file = tmp.folder() + "logs" + kSep + app + kSep + log + ".log";
        return fs::exists(file) ? support::readLines(file) : std::vector<std::string>{};
    }
    std::size_t linesWritten() const {
        const fs::path file = tmp.folder() + "logs" + kSep + "app" + kSep + "demo.log";
        return fs::exists(file) ? support::readLines(file).size() : 0;
    }
    velqbroker::BrokerService service(const velqbroker::Limits& limits = {}) {
        return velqbroker::BrokerService(limits, [this](const std::string& text) { notes.push_back(text); },
                                         [this](int64_t pid, velqbroker::ProcessFacts& out) {
                                             if (!live || pid != 4242) return false;
                                             out = facts;
                                             return true;
                                         });
    }
    velqbroker::Caller caller() const {
        velqbroker::Caller c;
        c.key = "uid:1000";
        c.identity = "uid 1000 pid 4242";
        c.pid = 4242;
        c.uid = 1000;
        c.startTime = 777;
        return c;
    }

public:  // the cases below change them
    bool live = true;
    velqbroker::ProcessFacts facts{777, 1000, {4242}, "prog"};
    std::vector<std::string> notes;
};

TEST_F(SenderChecksTest, LineIsWrittenOnlyForTheLiveSenderAsItIs) {
    struct Case {
        const char* what;
        std::function<void(SenderChecksTest&, velqbroker::Caller&)> change;
        std::string line;
        velqbroker::Verdict verdict;
    } cases[] = {
        {"the sender as it is", [](auto&, auto&) {}, line("prog", 4242), velqbroker::Verdict::Written},
        {"gone", [](auto& t, auto&) { t.live = false; }, line("prog", 4242), velqbroker::Verdict::Unverified},
        {"pid unknown to the transport", [](auto&, auto& c) { c.pid = -1; }, line("prog", 4242),
         velqbroker::Verdict::Unverified},
        {"pid taken by a process started later", [](auto& t, auto&) { t.facts.startTime = 778; },
         line("prog", 4242), velqbroker::Verdict::Unverified},
        {"process of another account", [](auto& t, auto&) { t.facts.uid = 0; }, line("prog", 4242),
         velqbroker::Verdict::Unverified},
        {"executable unreadable", [](auto& t, auto&) { t.facts.imageName.clear(); }, line("prog", 4242),
         velqbroker::Verdict::Unverified},
        {"another program's name", [](auto&, auto&) {}, line("sshd", 4242), velqbroker::Verdict::ForgedName},
        {"a name the program's starts with", [](auto&, auto&) {}, line("pro", 4242), velqbroker::Verdict::ForgedName},
        {"pid 1", [](auto&, auto&) {}, line("prog", 1), velqbroker::Verdict::ForgedPid},
        {"its pid in a nested namespace", [](auto& t, auto&) { t.facts.pids = {4242, 7}; }, line("prog", 7),
         velqbroker::Verdict::Written},
        {"a pid it does not have in any namespace", [](auto& t, auto&) { t.facts.pids = {4242, 7}; },
         line("prog", 8), velqbroker::Verdict::ForgedPid},
        {"a transport that keeps no connection", [](auto&, auto& c) { c.startTime = 0; }, line("prog", 4242),
         velqbroker::Verdict::Written},
        {"a transport that does not tell the account", [](auto& t, auto& c) { c.uid = -1, t.facts.uid = 5; },
         line("prog", 4242), velqbroker::Verdict::Written},
        {"a system that tells no pid namespaces", [](auto& t, auto&) { t.facts.pids.clear(); }, line("prog", 4242),
         velqbroker::Verdict::Written},
        {"no record line", [](auto&, auto&) {}, "just text", velqbroker::Verdict::NotARecord},
    };
    std::size_t expected = 0;
    for (const Case& c : cases) {
        SenderChecksTest& t = *this;
        t.live = true;
        t.facts = {777, 1000, {4242}, "prog"};
        velqbroker::Caller who = caller();
        c.change(t, who);
        auto broker = service();
        EXPECT_EQ(velqbroker::verdictName(broker.logOneMessage(who, "App", "demo", c.line)),
                  std::string(velqbroker::verdictName(c.verdict)))
            << c.what;
        expected += c.verdict == velqbroker::Verdict::Written;
        EXPECT_EQ(linesWritten(), expected) << c.what;
    }
}

// A caller in a pid namespace of its own may name itself by any of its pids, and each may be the
// pid of another process here: what is written names it by the pid the service knows it by.
TEST_F(SenderChecksTest, CallerOfAnInnerNamespaceIsWrittenWithItsOwnPid) {
    facts.pids = {4242, 527};  // 527: its pid inside, perhaps another account's process here
    auto broker = service();
    for (const auto& logFmtLine : {false, true}) {
        const std::string sent = line("prog", 527, logFmtLine ? "fmt" : "ex", 1, 527);
        EXPECT_EQ(logFmtLine ? broker.logFmtMessage(caller(), "App", "demo", sent)
                             : broker.logOneMessage(caller(), "App", "demo", sent),
                  Verdict::Written);
    }
    EXPECT_EQ(written(), (std::vector<std::string>{line("prog", 4242, "ex", 1, 527), line("prog", 4242, "fmt", 1, 527)}));
    // Its own pid here is written as sent.
    EXPECT_EQ(broker.logOneMessage(caller(), "App", "demo", line("prog", 4242, "outer")), Verdict::Written);
    EXPECT_EQ(written().back(), line("prog", 4242, "outer"));
}

// A record the application's level keeps out is not written, under each entry point's own rule
// for the level word: logFmt writes nothing when the word is no level, logFmtEx takes it as error.
TEST_F(SenderChecksTest, ApplicationLevelIsAppliedAsTheEntryPointApplies) {
    struct Case {
        const char* level;  // the application's LogLevel; null: none
        bool fmt;           // logFmt's line (LogFmtMessage), else logFmtEx's
        std::vector<int32_t> written;  // which of error, notice, trace are written
    } cases[] = {
        {"error", false, {1}},
        {"warning", false, {1, 2}},
        {"trace", false, {1, 2, 3}},
        {nullptr, false, {1}},
        {"Trace", false, {1}},  // logFmtEx matches byte for byte
        {"bogus", false, {1}},
        {"error", true, {1}},
        {"warning", true, {1, 2}},
        {"trace", true, {1, 2, 3}},
        {"Trace", true, {1, 2, 3}},  // logFmt matches case-blind
        {nullptr, true, {}},
        {"bogus", true, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string log = "level" + std::to_string(n++);
        writeConfig("[PublicConfig]\nLogPath=" + tmp.folder() + "logs\n[App]\nDirName=app\n" +
                    (c.level ? std::string("LogLevel=") + c.level + "\n" : std::string()));
        auto broker = service();
        std::vector<int32_t> got;
        for (int32_t level : {velq::LevelError, velq::LevelNotice, velq::LevelTrace}) {
            const std::string sent = line("prog", 4242, "m", level);
            const Verdict v = c.fmt ? broker.logFmtMessage(caller(), "App", log, sent)
                                    : broker.logOneMessage(caller(), "App", log, sent);
            EXPECT_TRUE(v == Verdict::Written || v == Verdict::BelowLevel) << velqbroker::verdictName(v);
            if (v == Verdict::Written) got.push_back(level);
        }
        EXPECT_EQ(got, c.written) << (c.level ? c.level : "(none)") << (c.fmt ? " logFmt" : " logFmtEx");
        EXPECT_EQ(written("app", log.c_str()).size(), c.written.size());
    }
}

// With no LogPath logFmt writes into the fallback's VELQlog folder and logFmtEx into the fallback
// root itself; a LogPath gives both the same folder. A logFmt folder relative to its caller's
// current folder is no place the service writes.
TEST_F(SenderChecksTest, EachEntryPointsLineGoesToItsOwnFolder) {
    const std::string root = fallbackRootFolder();
    struct Case {
        const char* what;
        std::string ini;
        std::string fmtFolder, exFolder;  // empty: not written
    } cases[] = {
        {"no LogPath", "[App]\nLogLevel=trace\n", root + "VELQlog" + kSep, root},
        {"LogPath", "[PublicConfig]\nLogPath=" + tmp.folder() + "logs\n[App]\nDirName=app\nLogLevel=trace\n",
         tmp.folder() + "logs" + kSep + "app" + kSep, tmp.folder() + "logs" + kSep + "app" + kSep},
        {"blank LogPath", "[PublicConfig]\nLogPath=\n[App]\nDirName=rel\nLogLevel=trace\n", "", root},
    };
    int n = 0;
    for (const Case& c : cases) {
        writeConfig(c.ini);
        auto broker = service();
        const std::string fmtLog = "fmt" + std::to_string(n), exLog = "ex" + std::to_string(n++);
        const Verdict fmt = broker.logFmtMessage(caller(), "App", fmtLog, line("prog", 4242, "by logFmt"));
        const Verdict ex = broker.logOneMessage(caller(), "App", exLog, line("prog", 4242, "by logFmtEx"));
        EXPECT_EQ(fmt, c.fmtFolder.empty() ? Verdict::WriteFailed : Verdict::Written) << c.what;
        EXPECT_EQ(ex, c.exFolder.empty() ? Verdict::WriteFailed : Verdict::Written) << c.what;
        if (!c.fmtFolder.empty()) {
            EXPECT_EQ(support::readLines(c.fmtFolder + fmtLog + ".log"),
                      std::vector<std::string>{line("prog", 4242, "by logFmt")})
                << c.what;
        }
        if (!c.exFolder.empty()) {
            EXPECT_EQ(support::readLines(c.exFolder + exLog + ".log"),
                      std::vector<std::string>{line("prog", 4242, "by logFmtEx")})
                << c.what;
        }
    }
    // Nothing relative to the service's own current folder, and the refusal said once.
    EXPECT_FALSE(fs::exists("rel"));
    EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                            [](const std::string& text) { return text.find("relative") != std::string::npos; }),
              1);
}

// The cheap checks come first: a call refused for its names or its line does not reach the
// process's description, and nothing is written.
TEST_F(SenderChecksTest, NamesAndLineAreCheckedBeforeTheSender) {
    int inspected = 0;
    velqbroker::BrokerService broker({}, [](const std::string&) {}, [&](int64_t, velqbroker::ProcessFacts& out) {
        ++inspected;
        out = facts;
        return true;
    });
    const std::string forged = line("sshd", 1);
    const std::string longest = line("prog", 4242, std::string(velqbroker::kLongestLine - line("prog", 4242, "").size(), 'x'));
    ASSERT_EQ(longest.size(), velqbroker::kLongestLine);
    struct Case {
        const char* what;
        std::string app, logName, line;
        Verdict verdict;
    } cases[] = {
        {"bad application and bad line", "../x", "demo", forged + "\n" + forged, Verdict::BadName},
        {"bad log name and bad line", "App", "a/b", forged + "\x1b", Verdict::BadName},
        {"a line too long", "App", "demo", forged + std::string(velqbroker::kLongestLine, 'x'), Verdict::BadLine},
        {"a control character", "App", "demo", forged + "\x07", Verdict::BadLine},
    };
    for (const Case& c : cases)
        EXPECT_EQ(velqbroker::verdictName(broker.logOneMessage(caller(), c.app, c.logName, c.line)),
                  std::string(velqbroker::verdictName(c.verdict)))
            << c.what;
    EXPECT_EQ(inspected, 0);
    EXPECT_EQ(linesWritten(), 0u);
    // The longest line there may be is written whole.
    EXPECT_EQ(broker.logOneMessage(caller(), "App", "demo", longest), Verdict::Written);
    EXPECT_EQ(broker.logOneMessage(caller(), "App", "demo", longest + "x"), Verdict::BadLine);
    EXPECT_EQ(support::readLines(tmp.folder() + "logs" + kSep + "app" + kSep + "demo.log"),
              std::vector<std::string>{longest});
    EXPECT_EQ(broker.logInit(caller(), "App"), Verdict::Written);
    EXPECT_EQ(broker.logInit(caller(), "a/b"), Verdict::BadName);
    EXPECT_EQ(broker.logTrade(caller(), "BUY \x1b[2J"), Verdict::BadLine);
    EXPECT_EQ(broker.logTrade(caller(), std::string(velqbroker::kLongestLine + 1, 't')), Verdict::BadLine);
}

// A batch: each line judged as a call of its own would judge it, in order, its budget spent line
// by line; the sender looked at once for the whole call. A call beyond the bound of lines is
// refused whole, and writes nothing.
TEST_F(SenderChecksTest, BatchJudgesEachLineByItself) {
    int inspected = 0;
    velqbroker::Limits limits;
    limits.recordsPerSecond = 0;
    limits.recordBurst = 3;  // three records written, then the budget is spent
    velqbroker::BrokerService broker(limits, [](const std::string&) {}, [&](int64_t pid, velqbroker::ProcessFacts& out) {
        ++inspected;
        out = facts;
        return pid == 4242;
    });
    const std::string tooLong = line("prog", 4242, std::string(velqbroker::kLongestLine, 'x'));
    struct Case {
        std::string line;
        Verdict verdict;
    } cases[] = {
        {line("prog", 4242, "one"), Verdict::Written},
        {line("sshd", 4242), Verdict::ForgedName},
        {line("prog", 1), Verdict::ForgedPid},
        {line("prog", 4242, "a\x1b[2J"), Verdict::BadLine},
        {"just text", Verdict::NotARecord},
        {"", Verdict::NotARecord},
        {tooLong, Verdict::BadLine},
        {line("prog", 4242, "two"), Verdict::Written},
        {line("prog", 4242, "three"), Verdict::Written},
        {line("prog", 4242, "four"), Verdict::RateLimited},
    };
    std::vector<std::string_view> lines;
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        lines.push_back(c.line);
        expected.push_back(velqbroker::verdictName(c.verdict));
    }
    std::vector<Verdict> verdicts;
    ASSERT_EQ(broker.logMessages(caller(), "App", "demo", velqbroker::EntryPoint::FmtEx, lines, verdicts), Verdict::Written);
    std::vector<std::string> got;
    for (Verdict v : verdicts) got.push_back(velqbroker::verdictName(v));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(inspected, 1);
    EXPECT_EQ(written(), (std::vector<std::string>{line("prog", 4242, "one"), line("prog", 4242, "two"),
                                                   line("prog", 4242, "three")}));

    // Bad names refuse every line, without a look at the sender.
    ASSERT_EQ(broker.logMessages(caller(), "App", "../demo", velqbroker::EntryPoint::Fmt, lines, verdicts), Verdict::Written);
    EXPECT_EQ(verdicts, std::vector<Verdict>(lines.size(), Verdict::BadName));
    EXPECT_EQ(inspected, 1);

    // As many lines as a call may hold are each judged; one more, and the call is refused whole.
    const std::vector<std::string_view> most(velq::kBrokerMostBatchLines, std::string_view());
    ASSERT_EQ(broker.logMessages(caller(), "App", "demo", velqbroker::EntryPoint::FmtEx, most, verdicts), Verdict::Written);
    EXPECT_EQ(verdicts, std::vector<Verdict>(most.size(), Verdict::NotARecord));
    const std::string own = line("prog", 4242, "beyond");
    const std::vector<std::string_view> beyond(velq::kBrokerMostBatchLines + 1, own);
    EXPECT_EQ(broker.logMessages(caller(), "App", "demo", velqbroker::EntryPoint::FmtEx, beyond, verdicts), Verdict::BadLine);
    EXPECT_TRUE(verdicts.empty());
    EXPECT_EQ(inspected, 1);
    EXPECT_EQ(linesWritten(), 3u);
    // Each call looks at its sender anew.
    ASSERT_EQ(broker.logMessages(caller(), "App", "demo", velqbroker::EntryPoint::FmtEx, {own}, verdicts), Verdict::Written);
    EXPECT_EQ(inspected, 2);
}

// Each budget refills at its rate up to its burst, per caller; what is refused is summed up in
// the service's log once per interval, by caller and verdict.
TEST_F(SenderChecksTest, BudgetsRefillAndRefusalsAreSummedUp) {
    velqbroker::Limits limits;
    limits.recordsPerSecond = 1;
    limits.recordBurst = 2;
    limits.reportSeconds = 10;
    auto broker = service(limits);
    const std::string own = line("prog", 4242);
    EXPECT_EQ(broker.logOneMessage(caller(), "App", "demo", own), Verdict::Written);
    EXPECT_EQ(broker.logOneMessage(caller(), "App", "demo", own), Verdict::Written);
    EXPECT_EQ(broker.logOneMessage(caller(), "App", "demo", own), Verdict::RateLimited);
    // Another caller has a budget of its own.
    velqbroker::Caller other = caller();
    other.key = "uid:1001";
    other.identity = "the other";
    other.uid = -1;
    EXPECT_EQ(broker.logOneMessage(other, "App", "demo", own), Verdict::Written);
    testhost::setTick(100000 + 1000);  // one record more
    EXPECT_EQ(broker.logOneMessage(caller(), "App", "demo", own), Verdict::Written);
    EXPECT_EQ(broker.logOneMessage(caller(), "App", "demo", own), Verdict::RateLimited);
    EXPECT_EQ(broker.logInit(other, "a/b"), Verdict::BadName);
    EXPECT_EQ(linesWritten(), 4u);

    EXPECT_EQ(broker.report(), 9000u);  // not due yet
    EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                            [](const std::string& text) { return text.compare(0, 8, "refused ") == 0; }),
              0);
    testhost::setTick(100000 + 10000);
    notes.clear();  // who wrote into which application, noted as they wrote
    EXPECT_EQ(broker.report(), 10000u);
    std::sort(notes.begin(), notes.end());
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "refused from the other: bad-name=1 bytes=3",
                         "refused from uid 1000 pid 4242: rate-limited=2 bytes=" + std::to_string(2 * own.size()),
                     }));
    notes.clear();
    EXPECT_EQ(broker.report(true), 10000u);  // nothing refused since
    EXPECT_TRUE(notes.empty());
}

TEST_F(SenderChecksTest, BytesAndTradeBytesHaveBudgetsOfTheirOwn) {
    const std::string own = line("prog", 4242);
    velqbroker::Limits limits;
    limits.byteBurst = static_cast<double>(own.size()) * 1.5;
    limits.bytesPerSecond = 0;
    auto bytes = service(limits);
    EXPECT_EQ(bytes.logOneMessage(caller(), "App", "demo", own), Verdict::Written);
    EXPECT_EQ(bytes.logOneMessage(caller(), "App", "demo", own), Verdict::ByteLimited);
    EXPECT_EQ(linesWritten(), 1u);

    limits = {};
    limits.tradeByteBurst = 10;
    limits.tradeBytesPerSecond = 0;
    auto trade = service(limits);
    EXPECT_EQ(trade.logTrade(caller(), "BUY 1234567"), Verdict::ByteLimited);  // 11 bytes: more than the burst
    EXPECT_EQ(trade.logTrade(caller(), "BUY 1"), Verdict::Written);
    EXPECT_EQ(trade.logTrade(caller(), "BUY 2"), Verdict::Written);
    EXPECT_EQ(trade.logTrade(caller(), "B"), Verdict::ByteLimited);
    // Records are not trade lines: their budget is the larger one.
    EXPECT_EQ(trade.logOneMessage(caller(), "App", "demo", own), Verdict::Written);
    EXPECT_EQ(support::readLines(tmp.path() / "trade" / "t.log"), (std::vector<std::string>{"BUY 1", "BUY 2"}));
}

// The default budgets, over simulated seconds: a writer of 3000 short records a second is not
// cut, while one of 65,000-byte lines gets the byte burst and 1 MiB a second, no more, and its
// refusals are summed up in the service's log.
TEST_F(SenderChecksTest, DefaultBudgetsLetAHeavyWriterThroughAndHoldTheDisk) {
    velqbroker::Limits limits;
    // The time budget counts real time, which this test does not simulate (see
    // TimeSpentIsCountedInTheBudget); every other budget keeps its default.
    limits.busyBurstMs = 1e9;
    auto broker = service(limits);
    const std::string shortLine = line("prog", 4242, std::string(120, 's'));  // about 200 bytes
    ASSERT_GT(shortLine.size(), 180u);
    int refused = 0;
    for (int second = 0; second < 3; ++second)
        for (int i = 0; i < 3000; ++i) {
            testhost::setTick(100000 + second * 1000 + i / 3);
            refused += broker.logOneMessage(caller(), "App", "short", shortLine) != Verdict::Written;
        }
    EXPECT_EQ(refused, 0);

    velqbroker::Caller other = caller();
    other.key = "uid:1001";  // a budget of its own, as another account has
    other.identity = "uid 1001";
    other.uid = -1;
    const std::string big = line("prog", 4242, std::string(65000, 'b'));
    const uint32_t start = 200000;
    double bytes = 0;
    int limited = 0;
    for (int step = 0; step <= 300; ++step) {  // 3 s, a line tried every 10 ms
        testhost::setTick(start + step * 10);
        const Verdict v = broker.logOneMessage(other, "App", "big", big);
        if (v == Verdict::Written) bytes += static_cast<double>(big.size());
        limited += v == Verdict::ByteLimited;
    }
    const velqbroker::Limits defaults;
    EXPECT_EQ(defaults.bytesPerSecond, 1024.0 * 1024);
    EXPECT_LE(bytes, defaults.byteBurst + 3 * defaults.bytesPerSecond);
    EXPECT_GT(bytes, defaults.byteBurst + 3 * defaults.bytesPerSecond - 2 * static_cast<double>(big.size()));
    EXPECT_GT(limited, 0);
    notes.clear();
    broker.report(true);
    EXPECT_EQ(notes, std::vector<std::string>{"refused from uid 1001: byte-limited=" + std::to_string(limited) +
                                              " bytes=" + std::to_string(limited * big.size())});
}

// Each caller may make only so many new log names in one folder, and more as time passes; the
// logs it has keep being written.
TEST_F(SenderChecksTest, NewLogNamesAreCappedPerCallerAndFolder) {
    writeConfig("[PublicConfig]\nLogPath=" + tmp.folder() + "logs\n[App]\nDirName=app\n[B]\nDirName=b\n");
    velqbroker::Limits limits;
    limits.newLogs = 3;
    limits.newLogSeconds = 60;
    auto broker = service(limits);
    const std::string own = line("prog", 4242);
    auto to = [&](const velqbroker::Caller& who, const char* app, int n) {
        return broker.logOneMessage(who, app, "log" + std::to_string(n), own);
    };
    std::vector<Verdict> got;
    for (int n = 0; n < 5; ++n) got.push_back(to(caller(), "App", n));
    EXPECT_EQ(got, (std::vector<Verdict>{Verdict::Written, Verdict::Written, Verdict::Written, Verdict::TooManyLogs,
                                         Verdict::TooManyLogs}));
    EXPECT_EQ(to(caller(), "App", 0), Verdict::Written);  // it exists
    EXPECT_EQ(to(caller(), "B", 3), Verdict::Written);    // another folder
    velqbroker::Caller other = caller();
    other.key = "uid:1001";
    other.uid = -1;
    EXPECT_EQ(to(other, "App", 3), Verdict::Written);     // another account
    EXPECT_EQ(to(caller(), "App", 4), Verdict::TooManyLogs);
    testhost::setTick(100000 + 20000);  // a third of the interval: one more
    EXPECT_EQ(to(caller(), "App", 4), Verdict::Written);
    EXPECT_EQ(to(caller(), "App", 5), Verdict::TooManyLogs);
    std::vector<std::string> files = support::listFolder(tmp.folder() + "logs" + kSep + "app");
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"log0.log", "log1.log", "log2.log", "log3.log", "log4.log"}));
}

#if !defined(_WIN32)
// The service makes a system-wide lock only for an application the configuration names, and at
// most 256 of them: names any account may send cost the machine none of its shared memory.
TEST_F(SenderChecksTest, LocksOnlyForConfiguredApplicationsAndBounded) {
    std::string ini = "[PublicConfig]\nLogPath=" + tmp.folder() + "logs\n";
    for (int n = 0; n < 300; ++n) ini += "[Named" + std::to_string(n) + "]\nDirName=app\n";
    writeConfig(ini);
    const auto segments = [] { return support::segmentsMadeBy(getpid()).size(); };
    const auto names = [] {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator("/dev/shm")) n += entry.path().filename().string().find("ProcLocker") != std::string::npos;
        return n;
    };
    const std::size_t segmentsBefore = segments(), namesBefore = names();
    velqbroker::Limits limits;
    limits.newLogs = 1000;
    auto broker = service(limits);
    const std::string own = line("prog", 4242);
    for (int n = 0; n < 300; ++n)
        ASSERT_EQ(broker.logOneMessage(caller(), "Unnamed" + std::to_string(n), "demo", own), Verdict::Written);
    EXPECT_EQ(segments(), segmentsBefore);
    EXPECT_EQ(names(), namesBefore);
    for (int n = 0; n < 300; ++n)
        ASSERT_EQ(broker.logOneMessage(caller(), "Named" + std::to_string(n), "demo", own), Verdict::Written);
    EXPECT_EQ(segments(), segmentsBefore + 256);
    EXPECT_EQ(names(), namesBefore + 256);
    EXPECT_EQ(written().size(), 300u);
}
#endif

#if !defined(_WIN32)
// The service, root here, writes each line only where its caller could have written it: in a
// folder of root or the caller; in another account's folder, which root could write, nothing.
TEST_F(SenderChecksTest, LinesGoOnlyWhereTheCallerCouldWriteThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "writes for another account: needs root";
    constexpr uid_t kCaller = 1000, kOther = 1001;
    const struct Case {
        const char* what;
        uid_t owner;  // of the log's and the trade log's folders
        Verdict verdict;
    } cases[] = {
        {"root's folders", 0, Verdict::Written},
        {"the caller's folders", kCaller, Verdict::Written},
        {"another account's folders", kOther, Verdict::WriteFailed},
    };
    const fs::path logs = tmp.path() / "logs" / "app", trade = tmp.path() / "trade";
    for (const Case& c : cases) {
        for (const fs::path& folder : {logs, trade}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
            fs::permissions(folder, fs::perms(0755));
            ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0) << c.what;
        }
        auto broker = service();
        const std::string expected = velqbroker::verdictName(c.verdict);
        EXPECT_EQ(velqbroker::verdictName(broker.logOneMessage(caller(), "App", "demo", line("prog", 4242))), expected)
            << c.what;
        EXPECT_EQ(velqbroker::verdictName(broker.logTrade(caller(), "a trade")), expected) << c.what;
        const bool written = c.verdict == Verdict::Written;
        EXPECT_EQ(linesWritten(), written ? 1u : 0u) << c.what;
        EXPECT_EQ(fs::exists(trade / "t.log"), written) << c.what;
    }
}
#endif

// A caller in a nested pid namespace is noted once, again once its note has been pushed out by
// 1024 others: the set of noted callers stays bounded.
TEST_F(SenderChecksTest, NotedCallersAreBounded) {
    facts.pids = {4242, 7};
    auto broker = service();
    auto from = [&](int n) {
        velqbroker::Caller who = caller();
        who.key = "uid:" + std::to_string(1000 + n);
        who.identity = "caller " + std::to_string(n) + ";";
        return broker.logOneMessage(who, "App", "demo", line("prog", 7));
    };
    auto inNamespace = [](const std::string& text) { return text.find("pid namespace") != std::string::npos; };
    auto notesOf = [&](int n) {
        const std::string identity = "caller " + std::to_string(n) + ";";
        return std::count_if(notes.begin(), notes.end(), [&](const std::string& text) {
            return inNamespace(text) && text.find(identity) != std::string::npos;
        });
    };
    ASSERT_EQ(from(0), velqbroker::Verdict::Written);
    ASSERT_EQ(from(0), velqbroker::Verdict::Written);
    EXPECT_EQ(notesOf(0), 1);
    facts.uid = -1;  // each of the others is an account of its own
    for (int n = 1; n <= 1024; ++n) {
        velqbroker::Caller who = caller();
        who.key = "uid:" + std::to_string(1000 + n);
        who.identity = "caller " + std::to_string(n) + ";";
        who.uid = -1;
        ASSERT_EQ(broker.logOneMessage(who, "App", "demo", line("prog", 7)), velqbroker::Verdict::Written);
    }
    EXPECT_EQ(std::count_if(notes.begin(), notes.end(), inNamespace), 1025);
    facts.uid = 1000;
    EXPECT_EQ(from(0), velqbroker::Verdict::Written);
    EXPECT_EQ(notesOf(0), 2);
    EXPECT_EQ(notesOf(1), 1);
}

// The time spent writing for a caller is paid from its budget as lines are: with a budget of
// almost no time, the first line is written and the next one waits for the budget to refill.
TEST_F(SenderChecksTest, TimeSpentIsCountedInTheBudget) {
    velqbroker::Limits limits;
    auto roomy = service(limits);
    EXPECT_EQ(roomy.logOneMessage(caller(), "App", "demo", line("prog", 4242)), velqbroker::Verdict::Written);
    EXPECT_EQ(roomy.logOneMessage(caller(), "App", "demo", line("prog", 4242)), velqbroker::Verdict::Written);
    limits.busyMsPerSecond = 0;
    limits.busyBurstMs = 1e-6;
    auto tight = service(limits);
    EXPECT_EQ(tight.logOneMessage(caller(), "App", "demo", line("prog", 4242)), velqbroker::Verdict::Written);
    EXPECT_EQ(tight.logOneMessage(caller(), "App", "demo", line("prog", 4242)), velqbroker::Verdict::RateLimited);
    EXPECT_EQ(linesWritten(), 3u);
}

// A configuration rewritten in place (truncated, then written in two parts) while the service
// writes: no half-written value is applied, so no line goes into a stray folder or the fallback
// root, and every line reaches the application's file.
TEST_F(SenderChecksTest, ConfigurationRewrittenInPlaceIsNeverAppliedHalfWritten) {
    const std::string ini =
        "[PublicConfig]\nLogPath=" + tmp.folder() + "logs\n[App]\nDirName=app\nLogLevel=trace\n";
    writeConfig(ini);
    velqbroker::Limits limits;
    limits.recordsPerSecond = limits.recordBurst = 1e9;
    limits.busyMsPerSecond = limits.busyBurstMs = 1e9;
    auto broker = service(limits);
    ASSERT_EQ(broker.logOneMessage(caller(), "App", "demo", line("prog", 4242)), Verdict::Written);
    ASSERT_EQ(broker.logFmtMessage(caller(), "App", "demo", line("prog", 4242)), Verdict::Written);
    testhost::runWallClockAsIs();  // from here on a file just written looks just written

    std::atomic<bool> stop{false};
    std::thread rewriter([&] {
        std::size_t cut = 1;
        while (!stop) {
            if (std::FILE* f = std::fopen(configFile().string().c_str(), "wb")) {
                cut = 1 + (cut * 7919) % (ini.size() - 1);
                std::fwrite(ini.data(), 1, cut, f);
                std::fflush(f);
                std::fwrite(ini.data() + cut, 1, ini.size() - cut, f);
                std::fclose(f);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::size_t lines = 2;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
         std::chrono::steady_clock::now() < until; lines += 2) {
        EXPECT_EQ(broker.logOneMessage(caller(), "App", "demo", line("prog", 4242)), Verdict::Written);
        EXPECT_EQ(broker.logFmtMessage(caller(), "App", "demo", line("prog", 4242)), Verdict::Written);
    }
    stop = true;
    rewriter.join();
    EXPECT_EQ(support::listFolder(tmp.path() / "logs"), std::vector<std::string>{"app"}) << "stray folders";
    EXPECT_FALSE(fs::exists(fallbackRootFolder())) << "lines in the fallback root";
    std::size_t found = 0;  // the live file and the archives its rotations made
    for (const std::string& name : support::listFolder(tmp.path() / "logs" / "app"))
        found += support::readLines(tmp.path() / "logs" / "app" / name).size();
    EXPECT_EQ(found, lines);
}


}  // namespace
