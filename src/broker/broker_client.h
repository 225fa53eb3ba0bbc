// The library's side of the broker service, which writes lines the process may not write itself.
#pragma once

#include <cstdint>

namespace velq {

// A record line (without its line feed) refused by the log file of appName's logName.
void forwardRecord(const char* appName, const char* logName, const char* line);
// A trade line refused by the trade log.
void forwardTrade(const char* logName, const char* line);

// One hand-off (connect and both calls) waits at most this long. After one that ran out of time
// or took more than kBrokerSlowMs, hand-offs pause for kBrokerPauseMs, so that a stalled or slow
// service costs a process one wait, not one per record. Lines refused meanwhile (and those the
// service could not be reached for) are kept, at most kBrokerKeptLines of them and
// kBrokerKeptBytes in all, the oldest dropped first, and go in order with the next hand-off that
// gets through. A hand-off left to finish on its own that then delivers ends the pause.
inline constexpr uint32_t kBrokerTimeoutMs = 1000;
inline constexpr uint32_t kBrokerSlowMs = kBrokerTimeoutMs / 4;
inline constexpr uint32_t kBrokerPauseMs = 5000;
inline constexpr uint32_t kBrokerKeptLines = 512;
inline constexpr uint32_t kBrokerKeptBytes = 1 << 20;

// The last chance of kept lines at an orderly end: waits for hand-offs still under way, then
// hands over what is kept, in all at most about twice kBrokerTimeoutMs. Called by logTermainal
// and, where the library may still wait and call out then, at the process's exit.
void finishBrokerHandOffs();

// For the broker service itself: what it cannot write is never handed on.
void disableBrokerForwarding();

}  // namespace velq
