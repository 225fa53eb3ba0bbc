// LogFileMaxArchives reaches what the broker service writes for a refused caller: it rotates
// with the library's code and trims as the library's writers do.
#include <string>
#include <vector>

#include "broker_service.h"
#include "record/record_line.h"
#include "record/retention.h"
#include "test_support.h"

namespace {

using support::kSep;
namespace fs = std::filesystem;

// Sends 700 padded records straight into an in-process broker service, then counts the rotated
// archives left in the application's folder. Each round empties the log tree, writes its
// configuration and builds a new service, so the count comes from that round's settings alone.
class BrokerRetentionTest : public support::LoggerFixture {
protected:
    std::string folder() const { return tmp.folder() + "logs" + kSep + "app" + kSep; }
    std::size_t archives() const {
        std::size_t n = 0;
        for (const std::string& name : support::listFolder(folder())) n += velq::archiveNumberOf(name, "demo") != 0;
        return n;
    }
    // As many lines as a 102400-byte limit takes about seven files of.
    void writeThroughTheService() {
        velqbroker::Limits roomy;  // the budgets are not what is tried here
        roomy.recordsPerSecond = roomy.recordBurst = 1e9;
        roomy.bytesPerSecond = roomy.byteBurst = 1e12;
        roomy.busyMsPerSecond = roomy.busyBurstMs = 1e9;
        velqbroker::BrokerService service(roomy, [](const std::string&) {},
                                          [](int64_t pid, velqbroker::ProcessFacts& out) {
                                              if (pid != 4242) return false;
                                              // Start time, uid, pid and program name must agree
                                              // with the caller below and with the pid field of
                                              // each line; otherwise the verdict is a refusal and
                                              // nothing rotates.
                                              out = {777, 1000, {4242}, "prog"};
                                              return true;
                                          });
        velqbroker::Caller caller;
        caller.key = "uid:1000";
        caller.identity = "uid 1000 pid 4242";
        caller.pid = 4242;
        caller.uid = 1000;
        caller.startTime = 777;
        const std::string padding(1000, 'p');
        for (int i = 0; i < 700; ++i) {
            const std::string line = "[2024-03-05 14:07:09.042] [loglevel=error!] [status=0x00000005] <<===>> "
                                     "[pid(prog:4242) tid(4242)] [main.cpp(9)] [Fn] [" +
                                     std::to_string(i) + padding + "]";
            // A failed ASSERT leaves only this helper; the test body still goes on to count
            // archives.
            ASSERT_EQ(service.logOneMessage(caller, "App", "demo", line), velqbroker::Verdict::Written) << i;
        }
    }
};

TEST_F(BrokerRetentionTest, TheServiceKeepsTheNumberSetForTheApplication) {
    // The text follows LogFileMaxSize, so its first key is still in [PublicConfig]. The first case
    // sets 2 there; the second sets 9 there and 3 under [App], and 3 must win. Some seven archives
    // would fit under 9, so applying the public value would show.
    for (const char* keys : {"LogFileMaxArchives=2\n[App]\n", "LogFileMaxArchives=9\n[App]\nLogFileMaxArchives=3\n"}) {
        fs::remove_all(tmp.path() / "logs");
        fs::create_directories(folder());
        writeConfig("[PublicConfig]\nLogPath=" + tmp.folder() + "logs\nLogFileMaxSize=102400\n" + keys +
                    "DirName=app\nLogLevel=trace\n");
        writeThroughTheService();
        EXPECT_EQ(archives(), std::string(keys).find("=3") != std::string::npos ? 3u : 2u) << keys;
    }
}

}  // namespace
