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

#include "core/logger_state.h"

namespace velqbroker {

inline constexpr std::size_t kLongestName = 255;
inline constexpr std::size_t kLongestLine = 64 * 1024;

// Who is calling, as far as the transport can tell.
struct Caller {
    std::string key;       // what the bounds are kept per: "uid:1000", "pid:4242", "unknown"
    std::string identity;  // for the service's own log
    // The process ids the caller is known by, outermost first: one on the service's own pid
    // namespace, more when it runs in nested ones, none when the transport cannot tell.
    std::vector<int64_t> pids;
    int64_t uid = -1;  // the caller's account; -1 when the transport cannot tell
};

enum class Verdict {
    Written,
    BadName,      // appName or logName is not one plain name
    BadLine,      // not one line, or too long
    ForgedPid,    // the record names another process
    NotARecord,   // LogOneMessage without the record line's pid field
    RateLimited,  // the caller's record budget is spent
    ByteLimited,  // the caller's byte budget is spent
    WriteFailed,  // the file refused the service too
};
const char* verdictName(Verdict verdict);

// Per caller: a token bucket of records and one of bytes, refilled continuously.
struct Limits {
    double recordsPerSecond = 2000;
    double recordBurst = 4000;
    double bytesPerSecond = 8.0 * 1024 * 1024;
    double byteBurst = 16.0 * 1024 * 1024;
    uint32_t reportSeconds = 10;  // how often refusals are summed up in the service's own log
};

// What the command line sets: the limits, how long the service stays without a call, its own log.
struct Options {
    Limits limits;
    double idleSeconds = 60;
    std::string logFile;  // empty: the platform's place for it
};
// Reads "--rate N --burst N --byte-rate N --byte-burst N --report-seconds N --idle-seconds N
// --log FILE" from args (blanks skipped); false with a message in error when one is wrong.
bool parseOptions(const std::vector<std::string>& args, Options& out, std::string& error);

// True for a name that can only select one file or section: not empty, at most 255 bytes, no
// separator, no ':', no control character, not "..".
bool isPlainName(std::string_view name);
// The pid a record line names in its "<<===>> [pid(<name>:<pid>) tid(" field, if it has one.
bool recordPid(std::string_view line, int64_t& pid);

class BrokerService {
public:
    // note receives each line of the service's own log.
    BrokerService(const Limits& limits, std::function<void(const std::string&)> note);

    Verdict logInit(const Caller& caller, std::string_view appName);
    Verdict logOneMessage(const Caller& caller, std::string_view appName, std::string_view logName,
                          std::string_view line);
    Verdict logTrade(const Caller& caller, std::string_view line);

    // Writes the summary of what was refused since the last one, when the interval is over (or
    // now when force); returns the milliseconds until the next one is due.
    uint32_t report(bool force = false);

private:
    struct Bucket {
        double records = 0, bytes = 0;
        uint32_t lastTick = 0;
        bool fresh = true;
    };
    struct Counts {
        uint64_t refused[8] = {};
        uint64_t refusedBytes = 0;
        std::string identity;
    };

    uint32_t summarise(bool force);
    Verdict admit(const Caller& caller, std::size_t bytes);
    Verdict count(const Caller& caller, Verdict verdict, std::size_t bytes);
    std::shared_ptr<velq::platform::NamedLock> lockOf(const std::string& appName);

    std::mutex guard_;  // calls may come on several threads (COM)
    Limits limits_;
    std::function<void(const std::string&)> note_;
    velq::LoggerState state_;
    std::map<std::string, Bucket> buckets_;
    std::map<std::string, Counts> refused_;
    std::map<std::string, std::shared_ptr<velq::platform::NamedLock>> locks_;
    std::map<std::string, bool> notedUnverified_;
    uint32_t lastReport_;
};

}  // namespace velqbroker
