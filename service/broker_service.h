// What the broker service does with each call, whatever carries the calls (D-Bus on Linux, COM
// on Windows): it checks what it is asked, bounds each caller, and writes with the library's own
// code, so that a line it writes looks as if the caller had written it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_state.h"
#include "core/settings.h"

namespace velqbroker {

inline constexpr std::size_t kLongestName = 255;
inline constexpr std::size_t kLongestLine = 64 * 1024;

// Who is calling, as far as the transport can tell.
struct Caller {
    std::string key;       // what the bounds are kept per: "uid:1000", "pid:4242", "unknown"
    std::string identity;  // for the service's own log
    int64_t pid = -1;      // the sending process on the service's own pid namespace; -1: unknown
    int64_t uid = -1;      // the caller's account; -1 when the transport cannot tell
    // The process's start time when its connection was first seen (0: the transport keeps no
    // connection across calls): a later call from a process with another start time is not it.
    uint64_t startTime = 0;
};

// What the system says of a live process now.
struct ProcessFacts {
    uint64_t startTime = 0;
    int64_t uid = -1;            // -1: the system does not tell
    std::vector<int64_t> pids;   // the pids it has in each pid namespace, outermost first
    std::string imageName;       // the base name of its executable, as the library writes it
};
// Fills facts for a live process; false when there is none (gone, a zombie) or the system will
// not tell.
using ProcessInspector = std::function<bool(int64_t pid, ProcessFacts& facts)>;

enum class Verdict {
    Written,
    BadName,      // appName or logName is not one plain name
    BadLine,      // not one line, or too long
    ForgedPid,    // the record names another process
    NotARecord,   // LogOneMessage without the record line's pid field
    RateLimited,  // the caller's record (or time) budget is spent
    ByteLimited,  // the caller's byte budget is spent
    WriteFailed,  // the file refused the service too
    Unverified,   // the sender is not a live process the service can check
    ForgedName,   // the record names another program
    BelowLevel,   // the application's level lets the record's level through nowhere
    TooManyLogs,  // the caller has made its share of new log names in this folder for now
    Count         // not a verdict: how many there are
};
inline constexpr int kVerdicts = static_cast<int>(Verdict::Count);
const char* verdictName(Verdict verdict);
// What Probe answers.
const char* serviceVersion();

// Per caller: a token bucket of records and one of bytes, refilled continuously.
struct Limits {
    // The bytes bound what an account can put on disk; the records only what it costs to be
    // served, so that a heavy writer of short records (a few thousand a second) is not cut.
    double recordsPerSecond = 5000;
    double recordBurst = 10000;
    double bytesPerSecond = 1024.0 * 1024;
    double byteBurst = 4.0 * 1024 * 1024;
    // Time the service spends writing for one caller, in milliseconds per second: one account's
    // slow files cannot take the whole of a service that serves everyone in turn.
    double busyMsPerSecond = 250;
    double busyBurstMs = 500;
    // Trade lines have a budget of their own, small: the trade log is emptied at 5 MiB, and an
    // account the file refuses must not be able to empty it quickly.
    double tradeBytesPerSecond = 1024;
    double tradeByteBurst = 64.0 * 1024;
    // New log names (files that did not exist) one caller may make in one folder: this many, and
    // as many again each interval.
    double newLogs = 100;
    double newLogSeconds = 3600;
    uint32_t reportSeconds = 10;  // how often refusals are summed up in the service's own log
};

// What the command line sets: the limits, how long the service stays without a call, its own log.
struct Options {
    Limits limits;
    double idleSeconds = 60;
    std::string logFile;  // empty: the platform's place for it
};
// Reads "--rate N --burst N --byte-rate N --byte-burst N --busy-ms N --busy-burst-ms N
// --trade-byte-rate N --trade-byte-burst N --new-logs N --new-log-seconds N --report-seconds N
// --idle-seconds N --log FILE" from args (blanks skipped); false with a message in error when
// one is wrong.
bool parseOptions(const std::vector<std::string>& args, Options& out, std::string& error);

// True for a name that can only select one file or section: not empty, at most 255 bytes, no
// separator, no ':', no control character, not "..".
bool isPlainName(std::string_view name);
// True when the line holds a control character other than TAB: C0, DEL, C1 in its UTF-8 form
// (U+0080-U+009F), or the line and paragraph separators U+2028/U+2029. Bytes that are not UTF-8
// are kept as they are.
bool hasControlCharacter(std::string_view line);
// The program name the library writes for a process that runs the program at path (its
// executable's link): the base name, without the " (deleted)" the system adds once the file has
// been replaced on disk, as an upgrade does under a running program.
std::string programNameOf(std::string_view path);
// The level a record line gives in its loglevel field, read as the library spells the levels;
// anything else is error.
int32_t levelOfRecord(std::string_view line);
// The record line with its writer field's pid replaced by pid; the line as it is when it has no
// such field.
std::string withWriterPid(std::string_view line, int64_t pid);
// True for a folder that names the same place whatever the current folder is.
bool isAbsoluteFolder(std::string_view folder);

// The service writes with the rule of the entry point the line comes from.
enum class EntryPoint {
    FmtEx,  // logFmtEx (LogOneMessage)
    Fmt,    // logFmt (LogFmtMessage)
};

class BrokerService {
public:
    // note receives each line of the service's own log; inspect tells about the sending process.
    BrokerService(const Limits& limits, std::function<void(const std::string&)> note, ProcessInspector inspect);

    Verdict logInit(const Caller& caller, std::string_view appName);
    Verdict logOneMessage(const Caller& caller, std::string_view appName, std::string_view logName,
                          std::string_view line);
    // A line of logFmt: written where logFmt writes, with its rule for folder and level.
    Verdict logFmtMessage(const Caller& caller, std::string_view appName, std::string_view logName,
                          std::string_view line);
    Verdict logTrade(const Caller& caller, std::string_view line);
    // Several lines of one log, each judged and written as the entry point's own method would
    // (its names, its line, its sender, its budgets), in order, into verdicts; the sender is
    // looked at and the configuration read once for the whole call, as they are once for a call
    // of one line. Returns Written, or the refusal of the whole call (more lines than
    // kBrokerMostBatchLines: BadLine), which writes none of them.
    Verdict logMessages(const Caller& caller, std::string_view appName, std::string_view logName, EntryPoint entry,
                        const std::vector<std::string_view>& lines, std::vector<Verdict>& verdicts);

    // Writes the summary of what was refused since the last one, when the interval is over (or
    // now when force); returns the milliseconds until the next one is due.
    uint32_t report(bool force = false);

private:
    struct Bucket {
        double records = 0, bytes = 0, busyMs = 0, tradeBytes = 0;
        uint32_t lastTick = 0;
        bool fresh = true;
    };
    struct NewLogs {
        double left = 0;
        uint32_t lastTick = 0;
    };
    // What one call looks at once for all its lines.
    struct OneCall {
        bool inspected = false, alive = false;
        ProcessFacts facts;
        bool configured = false;
        velq::Settings settings;
    };
    struct Counts {
        uint64_t refused[kVerdicts] = {};
        uint64_t refusedBytes = 0;
        std::string identity;
    };

    uint32_t summarise(bool force);
    Verdict admit(const Caller& caller, std::size_t bytes, bool trade);
    void charge(const Caller& caller, double busyMs);
    Verdict verifySender(const Caller& caller, std::string_view line, int64_t& namedPid, OneCall& call);
    // With guard_ held.
    Verdict writeRecord(const Caller& caller, std::string_view appName, std::string_view logName,
                        std::string_view line, EntryPoint entry, OneCall& call);
    bool mayMakeLog(const Caller& caller, const std::string& folder);
    void noteOnce(const std::string& key, const std::string& text);
    Verdict count(const Caller& caller, Verdict verdict, std::size_t bytes);
    std::shared_ptr<velq::platform::NamedLock> lockOf(const std::string& appName, const velq::Settings& settings);
    velq::Settings settingsOf(const std::string& appName, EntryPoint entry);

    std::mutex guard_;  // calls may come on several threads (COM)
    Limits limits_;
    std::function<void(const std::string&)> note_;
    ProcessInspector inspect_;
    const std::string configFile_ = velq::machineConfigFile();
    std::map<std::string, Bucket> buckets_;
    std::map<std::string, NewLogs> newLogs_;  // per caller and folder
    std::map<std::string, Counts> refused_;
    std::map<std::string, std::shared_ptr<velq::platform::NamedLock>> locks_;
    std::map<std::string, velq::Settings> settled_;  // the last whole reading per entry point and application
    std::map<std::string, uint32_t> noted_;  // what was noted once, and when
    uint32_t lastReport_;
};

}  // namespace velqbroker
