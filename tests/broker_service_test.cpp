// What the real broker service does for its callers, the same over either transport.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "broker_service_fixture.h"
#include "core/settings.h"
#include "fake_host.h"
#include "machine_config.h"
#include "perapp/log_fmt_ex.h"
#include "record/log_fmt.h"

// The sum of a counter over the summaries in the service's own log, waited for until it reaches
// expected (or five seconds have passed).
int BrokerServiceTest::reported(const std::string& counter, int expected) const {
    const std::string key = counter + "=";
    int sum = 0;
    for (int i = 0; i < 50; ++i) {
        const std::string log = support::readFile(serviceLog());
        sum = 0;
        for (std::size_t at = 0; (at = log.find(key, at)) != std::string::npos; at += key.size())
            if (at > 0 && log[at - 1] == ' ') sum += std::atoi(log.c_str() + at + key.size());
        if (sum >= expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return sum;
}

void BrokerServiceTest::configure(const std::string& extra) {
    support::writeFile(machineConfigFile(), "[PublicConfig]\nLogPath=" + tmp.folder() + "logs\nLogFileMaxSize=1000\n"
                                            "[App]\nDirName=app\nLogLevel=trace\n[B]\nDirName=b\nLogLevel=trace\n"
                                            "[QOJConfig]\nTradeLogPath=" + tmp.folder() + "trade" + support::kSep +
                                            "t.log\n" + extra);
    // Where the system has accounts, folders only root may write: a caller dropped to nobody is
    // refused in each.
    std::filesystem::create_directories(folder("app"));
    std::filesystem::create_directories(folder("b"));
    std::filesystem::create_directories(tmp.path() / "trade");
}

namespace {

using support::kLineEnd;
using support::kSep;
namespace fs = std::filesystem;

TEST_F(BrokerServiceTest, FullFileMovesToTheNextArchiveFirst) {
    configure();
    // The limit is floored to 102400 bytes as logFmtEx floors it.
    const std::string full = std::string(102400 - std::string(kLineEnd).size(), 'x') + kLineEnd;
    support::writeFile(folder("app") + "demo.log", full);
    support::writeFile(folder("app") + "demo_00001.log", std::string("older") + kLineEnd);
    const std::string first = recordRefused("after the full one");
    const std::string second = recordRefused("and one more");
    EXPECT_EQ(support::readFile(folder("app") + "demo.log"), first + kLineEnd + second + kLineEnd);
    EXPECT_EQ(support::readFile(folder("app") + "demo_00002.log"), full);
    EXPECT_EQ(support::readFile(folder("app") + "demo_00001.log"), std::string("older") + kLineEnd);
}

// Direct and brokered writers of one log, in several threads or processes, through rotations.
TEST_F(BrokerServiceTest, MixedWritersKeepEveryRecordOnce) {
    configure();
    // Long records, so that a few of them fill the smallest limit more than twice.
    constexpr int kWriters = 4, kRecords = kMixedRecords;
    const std::string padding(1000, 'p');
    EXPECT_TRUE(writeMixed(kWriters, kRecords, [&](int w, int i) {
        return "w" + std::to_string(w) + "-" + std::to_string(i) + padding;
    }));
    std::map<std::string, int> seen;
    int files = 0;
    for (const std::string& name : support::listFolder(folder("app"))) {
        if (name.compare(0, 3, "mix") != 0) continue;
        ++files;
        for (const std::string& line : support::readLines(folder("app") + name)) {
            const std::size_t open = line.rfind("] [");
            ASSERT_NE(open, std::string::npos) << line.substr(0, 80);
            ++seen[line.substr(open + 3, line.size() - open - 4)];
        }
    }
    // It rotated as often as the records fill the limit (floored to 102400 bytes).
    EXPECT_GT(files, kWriters * kRecords * 1000 / 102400);
    EXPECT_EQ(seen.size(), std::size_t{kWriters * kRecords});
    for (const auto& [message, times] : seen) EXPECT_EQ(times, 1) << message.substr(0, 8);
}

// What the service refuses, and that nothing lands outside the log folders.
TEST_F(BrokerServiceTest, RefusesWhatItMustNotWrite) {
    configure("[../../escape]\nDirName=x\n[..\\..\\escape]\nDirName=y\n[Quiet]\nDirName=quiet\nLogLevel=error\n");
    const std::string mine = recordOf("mine");
    std::string traceLine = mine;
    traceLine.replace(traceLine.find("error!"), 6, "trace ");
    const std::string huge(10 << 20, 'a');
    const std::string hugeRecord = mine.substr(0, mine.size() - 1) + huge + "]";
    std::string otherProgram = mine;
    otherProgram.replace(otherProgram.find("[pid(") + 5, velq::processName().size(), "sshd");
    const std::string plain = recordOf("a\tb \xc2\xa0 \xe2\x80\xa7 \xc2 x");
    struct Case {
        const char* what;
        std::string app, logName, line;
        const char* verdict;
        bool fmt = false;  // LogFmtMessage, else LogOneMessage
    } cases[] = {
        {"own record", "App", "demo", mine, ""},
        {"another pid", "App", "demo", recordOf("not mine", velq::platform::processId() + 4), "forged-pid"},
        {"no record line", "App", "demo", "just text", "not-a-record"},
        {"parent folder in the name", "App", "../demo", mine, "bad-name"},
        {"parent folder in the name, backslash", "App", "..\\demo", mine, "bad-name"},
        {"separator in the name", "App", "a/b", mine, "bad-name"},
        {"backslash in the name", "App", "a\\b", mine, "bad-name"},
        {"drive in the name", "App", "C:demo", mine, "bad-name"},
        {"device name", "App", "CON", mine, "bad-name"},
        {"empty name", "App", "", mine, "bad-name"},
        {"name over 255 bytes", "App", std::string(256, 'n'), mine, "bad-name"},
        {"control character", "App", "de\tmo", mine, "bad-name"},
        {"application that climbs", "../../escape", "demo", mine, "bad-name"},
        {"application that climbs, backslashes", "..\\..\\escape", "demo", mine, "bad-name"},
        {"two lines", "App", "demo", mine + "\n" + mine, "bad-line"},
        {"two lines, CR LF", "App", "demo", mine + "\r\n" + mine, "bad-line"},
        {"10 MiB line", "App", "demo", hugeRecord, "bad-line"},
        {"another program's name", "App", "demo", otherProgram, "forged-name"},
        {"ESC", "App", "demo", recordOf("\x1b]0;owned\x07"), "bad-line"},
        {"BEL", "App", "demo", recordOf("a\x07"), "bad-line"},
        {"BS", "App", "demo", recordOf("a\bb"), "bad-line"},
        {"VT", "App", "demo", recordOf("a\vb"), "bad-line"},
        {"FF", "App", "demo", recordOf("a\fb"), "bad-line"},
        {"CR", "App", "demo", recordOf("a\rb"), "bad-line"},
        {"NUL", "App", "demo", recordOf(std::string("a\0b", 3)), "bad-line"},
        {"DEL", "App", "demo", recordOf("a\x7f"), "bad-line"},
        {"C1 CSI", "App", "demo", recordOf("a\xc2\x9b" "31m"), "bad-line"},
        {"C1 NEL", "App", "demo", recordOf("a\xc2\x85"), "bad-line"},
        {"line separator", "App", "demo", recordOf("a\xe2\x80\xa8"), "bad-line"},
        {"paragraph separator", "App", "demo", recordOf("a\xe2\x80\xa9"), "bad-line"},
        {"TAB and text next to the controls", "App", "demo", plain, ""},
        {"a level the application keeps out", "Quiet", "demo", traceLine, "below-level"},
        {"the same through logFmt's method", "Quiet", "demo", traceLine, "below-level", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(call(c.fmt ? velq::kBrokerFmtMessage : velq::kBrokerMessage, {c.app, c.logName, c.line}), c.verdict)
            << c.what;
    EXPECT_EQ(call(velq::kBrokerTrade, {huge}), "bad-line") << support::readFile(serviceLog());
    EXPECT_EQ(call(velq::kBrokerTrade, {"BUY \x1b[2J"}), "bad-line");
    EXPECT_EQ(call(velq::kBrokerInit, {"a/b"}), "bad-name");
    EXPECT_EQ(call(velq::kBrokerInit, {"a\\b"}), "bad-name");
    // Probe answers the version and writes nothing.
    std::string version;
    EXPECT_EQ(call(velq::kBrokerProbe, {}, &version), "");
    EXPECT_EQ(version, VELQLOG_VERSION);

    EXPECT_EQ(support::readFile(folder("app") + "demo.log"), mine + kLineEnd + plain + kLineEnd);
    // Only the folders that were there, and the one log file.
    std::vector<std::string> everything;
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path()))
        if (const std::string name = fs::relative(entry.path(), tmp.path()).generic_string(); !transportFile(name))
            everything.push_back(name);
    std::sort(everything.begin(), everything.end());
    EXPECT_EQ(everything, (std::vector<std::string>{"logs", "logs/app", "logs/app/demo.log", "logs/b", "trade"}));
}

// Each entry point's record, written by its caller and then handed to the service, lands in the
// same file: with no LogPath logFmt's in the fallback's VELQlog folder and logFmtEx's in the
// fallback root, with a LogPath both in the application's folder.
TEST_F(BrokerServiceTest, HandedOffRecordLandsInTheFileItsCallerWouldWrite) {
    const std::string root = serviceSystemRoot();
    testhost::setSystemRoot(root);  // this process's fallback is the service's
    const fs::path fallback = fs::path(root) / "VELQROOT";
    const bool hadFallback = fs::exists(fallback), hadLogFolder = fs::exists(fallback / "VELQlog");
    const std::string log = "landing-" + std::to_string(velq::platform::processId());
    // The files of that log name under the fallback root and the test's log root.
    const auto landed = [&] {
        std::vector<fs::path> out;
        for (const fs::path& top : {fallback, tmp.path() / "logs"}) {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec))
                if (it->path().filename().string().compare(0, log.size(), log) == 0) out.push_back(it->path());
        }
        return out;
    };
    struct Config {
        const char* what;
        std::string ini;
        fs::path fmt, ex;  // the folders
    } configs[] = {
        {"no LogPath", "[App]\nLogLevel=trace\n", fallback / "VELQlog", fallback},
        {"LogPath", "[PublicConfig]\nLogPath=" + tmp.folder() + "logs\n[App]\nDirName=app\nLogLevel=trace\n",
         tmp.path() / "logs" / "app", tmp.path() / "logs" / "app"},
    };
    fs::create_directories(tmp.path() / "logs" / "app");
    for (const Config& c : configs) {
        support::writeFile(machineConfigFile(), c.ini);
        for (const bool fmt : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (fmt ? ", logFmt" : ", logFmtEx"));
            const std::string message = std::string("landing ") + (fmt ? "fmt" : "ex");
            velq::LoggerState own;  // settings read afresh
            own.core.configPath = state.core.configPath;
            velq::initialise(own, "App");
            const velq::CallSite site{log.c_str(), "main.cpp", 9, "Fn", 1, 5};
            if (fmt) velq::logFmt(own, site, "%s", message.c_str());
            else support::logFmtEx(own, "App", site, "%s", message.c_str());
            velq::terminate(own);
            const std::vector<fs::path> direct = landed();
            ASSERT_EQ(direct.size(), 1u);
            EXPECT_EQ(direct[0], (fmt ? c.fmt : c.ex) / (log + ".log"));
            const std::string directText = support::readFile(direct[0]);
            fs::remove(direct[0]);

            EXPECT_EQ(call(fmt ? velq::kBrokerFmtMessage : velq::kBrokerMessage, {"App", log, recordOf(message)}), "");
            const std::vector<fs::path> handedOff = landed();
            EXPECT_EQ(handedOff, direct);
            if (!handedOff.empty()) {
                EXPECT_EQ(support::readFile(handedOff[0]), directText);
            }
            for (const fs::path& file : handedOff) fs::remove(file);
        }
    }
    std::error_code ec;
    if (!hadLogFolder) fs::remove(fallback / "VELQlog", ec);
    if (!hadFallback) fs::remove(fallback, ec);
}

TEST_F(BrokerServiceTest, FloodIsBoundedAndCountedInTheServiceLog) {
    ASSERT_NO_FATAL_FAILURE(restartService("--rate 20 --burst 20 --report-seconds 1"));
    configure();
    const int before = reported("rate-limited", 0);
    const std::string line = recordOf("flood");
    int written = 0, limited = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) {
        const std::string verdict = call(velq::kBrokerMessage, {"App", "demo", line});
        written += verdict.empty();
        limited += verdict == "rate-limited";
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(written + limited, 200);
    EXPECT_GE(written, 20);
    EXPECT_GT(limited, 0);
    EXPECT_LE(written, 20 + static_cast<int>(20 * seconds) + 1);
    EXPECT_EQ(support::readLines(folder("app") + "demo.log").size(), static_cast<std::size_t>(written));
    // The refusals are summed up once per interval, in as many summaries as the flood spanned.
    EXPECT_EQ(reported("rate-limited", before + limited), before + limited) << support::readFile(serviceLog());
}

}  // namespace
