// Many threads of one process writing, rotating and re-initialising at once: every record is
// kept exactly once, every line is whole, and archive numbers have no gap.
#include <atomic>
#include <map>
#include <regex>
#include <thread>

#include "auxiliary/auxiliary.h"
#include "perapp/log_fmt_ex.h"
#include "record/log_fmt.h"
#include "test_support.h"

namespace {

using support::kSep;
namespace fs = std::filesystem;

constexpr int kThreads = 8;
constexpr int kRecords = 400;

class ConcurrencyTest : public support::LoggerFixture {
protected:
    // The limit of 5000 is below the floor, so files are held to 102400. A record line is about
    // 120 characters, so even 1600 records in one folder pass that and rotate.
    void SetUp() override {
        writeConfig("[PublicConfig]\nLogPath=" + tmp.folder() + "logs\nLogFileMaxSize=5000\n"
                    "[App]\nDirName=app\nLogLevel=trace\n[A]\nDirName=a\nLogLevel=trace\n"
                    "[B]\nDirName=b\nLogLevel=trace\n");
    }

    // Checks the log and its archives in folder: returns how often each id was seen.
    std::map<std::string, int> collect(const std::string& folder, const std::string& logName) {
        std::map<std::string, int> seen;
        // The whole line has to match, so two records run together or a cut one fail. The time is
        // literal and needs a clock that stands still. Group 1 is the id, such as f3-17.
        const std::regex line(R"(\[2024-03-05 14:07:09\.042\] \[loglevel=error!\] \[status=0x00000000\] <<===>> )"
                              R"(\[pid\([^)]*\) tid\(-?\d+\)\] \[main\.cpp\(1\)\] \[Fn\] \[id ([A-Za-z0-9-]+)\])");
        std::vector<int> archives;
        for (const auto& name : support::listFolder(folder)) {
            // The five characters after the log name and underscore are the archive number:
            // demo_00002 gives 2. The stoi call throws if no number starts there.
            if (name.rfind(logName + "_", 0) == 0) archives.push_back(std::stoi(name.substr(logName.size() + 1, 5)));
            if (name.rfind(logName, 0) != 0) continue;
            for (const auto& text : support::readLines(folder + name)) {
                std::smatch m;
                if (std::regex_match(text, m, line)) ++seen[m[1]];
                else ADD_FAILURE() << "torn or foreign line in " << name << ": " << text;
            }
        }
        // Once sorted, the numbers must run from 1 without a hole or a repeat: 1, 2, 4 fails at
        // index 2.
        std::sort(archives.begin(), archives.end());
        for (std::size_t i = 0; i < archives.size(); ++i) EXPECT_EQ(archives[i], static_cast<int>(i + 1)) << "gap";
        EXPECT_FALSE(archives.empty()) << "the run should rotate";
        return seen;
    }

    void expectEachOnce(const std::map<std::string, int>& seen, const std::string& prefix) {
        int total = 0;
        for (int t = 0; t < kThreads; ++t)
            for (int i = 0; i < kRecords; ++i) {
                // Rebuilds the id exactly as the writers format it, so both formats must change
                // together.
                auto it = seen.find(prefix + std::to_string(t) + "-" + std::to_string(i));
                EXPECT_TRUE(it != seen.end() && it->second == 1) << prefix << t << "-" << i;
                total += it == seen.end() ? 0 : it->second;
            }
        EXPECT_EQ(total, kThreads * kRecords);
    }
};

TEST_F(ConcurrencyTest, LogFmtFromManyThreadsWhileTheLockComesAndGoes) {
    // Set before any thread starts, because a writer may log before the first initialise has run.
    state.core.appName = "App";
    std::atomic<bool> done{false};
    std::thread lifecycle([&] {
        while (!done) {
            velq::initialise(state, "App");
            velq::terminate(state);
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kRecords; ++i)
                velq::logFmt(state, {"demo", "main.cpp", 1, "Fn", 1, 0}, "id %s%d-%d", "f", t, i);
        });
    // The writers are joined before done is set, so the lock keeps coming and going for as long as
    // records are written.
    for (auto& w : writers) w.join();
    done = true;
    lifecycle.join();
    expectEachOnce(collect(tmp.folder() + "logs" + kSep + "app" + kSep, "demo"), "f");
}

TEST_F(ConcurrencyTest, LogFmtExFromManyThreadsOfTwoApplications) {
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            // Odd threads write for A and even ones for B, which gives each folder 1600 records.
            const char* app = t % 2 ? "A" : "B";
            for (int i = 0; i < kRecords; ++i) {
                // The tick goes from 100000 at record 0 to 142000 at record 350. Threads are not
                // in step, so a later call may set a lower value.
                if (i % 50 == 0) testhost::setTick(100000 + 6000u * static_cast<uint32_t>(i / 50));
                support::logFmtEx(state, app, {"demo", "main.cpp", 1, "Fn", 1, 0}, "id %s%d-%d", "x", t, i);
            }
        });
    for (auto& w : writers) w.join();
    auto a = collect(tmp.folder() + "logs" + kSep + "a" + kSep, "demo");
    auto b = collect(tmp.folder() + "logs" + kSep + "b" + kSep, "demo");
    // Each thread writes for one application, so the two maps hold different ids and merge into
    // the full 3200.
    a.insert(b.begin(), b.end());
    expectEachOnce(a, "x");
}

}  // namespace
