// The library's side of the broker service, which writes lines the process may not write itself.
#pragma once

#include <cstdint>

namespace velq {

// Which entry point wrote a record: the service writes each where that entry point would have.
enum class RecordFrom { LogFmt, LogFmtEx };

// A record line (without its line feed) refused by the log file of appName's logName. A caller
// waits only for room among the kept lines; a worker of the library hands the lines over.
void forwardRecord(const char* appName, const char* logName, const char* line, RecordFrom from = RecordFrom::LogFmtEx);
// A trade line refused by the trade log.
void forwardTrade(const char* logName, const char* line);

// A caller waits at most this long for room among the kept lines, and a service that has
// answered nothing for this long while calls are under way is taken as stalled. After a stall, or
// an answer that took more than kBrokerSlowMs, hand-offs pause for kBrokerPauseMs; then one line
// goes first, and the rest once it is answered promptly. Lines not yet answered (those the service
// could not be reached for too) are kept, at most kBrokerKeptLines of them and kBrokerKeptBytes in
// all, the oldest dropped first, and go in order at the next chance.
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
