// The library's side of the broker service, which writes lines the process may not write itself.
#pragma once

#include <cstdint>

namespace velq {

// A record line (without its line feed) refused by the log file of appName's logName.
void forwardRecord(const char* appName, const char* logName, const char* line);
// A trade line refused by the trade log.
void forwardTrade(const char* logName, const char* line);

// One hand-off (connect and both calls) waits at most this long; after one that ran out of
// time, hand-offs are skipped for kBrokerPauseMs, so that a stalled service costs a process one
// wait, not one per record.
inline constexpr uint32_t kBrokerTimeoutMs = 1000;
inline constexpr uint32_t kBrokerPauseMs = 5000;

struct BrokerCounts {
    uint64_t timedOut;  // hand-offs that ran out of time
    uint64_t skipped;   // lines not handed over while paused
};
// What this process's hand-offs have met so far.
BrokerCounts brokerCounts();
// Ends a pause now (for tests, whose clock stands still).
void resumeBrokerHandOffs();
// For the broker service itself: what it cannot write is never handed on.
void disableBrokerForwarding();

}  // namespace velq
