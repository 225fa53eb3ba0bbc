// What the tests look into and steer of the library's side of the broker service.
#pragma once

#include <cstdint>

namespace velq {

struct BrokerCounts {
    uint64_t timedOut;  // stalls: calls under way and no answer for kBrokerTimeoutMs
    uint64_t skipped;   // lines kept instead of handed over, for a pause
    uint64_t slow;      // answers that came after more than kBrokerSlowMs
    uint64_t dropped;   // kept lines given up for the bound
    uint64_t kept;      // lines kept now (not yet answered)
    uint64_t refused;   // lines the service refused (never sent again)
    uint64_t resent;    // lines sent again after a connection broke or an answer did not come
    uint64_t connections;  // connections opened
};
// What this process's hand-offs have met so far.
BrokerCounts brokerCounts();

// Ends a pause now (the tests' clock stands still).
void resumeBrokerHandOffs();
// Forgets the kept lines (for tests that leave some behind on purpose).
void discardKeptBrokerLines();
// Waits at most timeoutMs until the worker has nothing under way and either nothing left to
// hand over or a reason to wait (a pause, no service); true when it got there.
bool settleBrokerHandOffs(uint32_t timeoutMs = 5000);

// How hand-offs are made, for the benchmark's steps; the default is what the library ships.
struct BrokerTuning {
    bool connectionPerLine = false;  // a new connection for every line, let go after its answer
    bool callerWaits = false;        // the caller waits for its line's answer (at most the bound)
    unsigned window = 16;            // calls under way at once on the connection
    bool introduceOnce = true;       // logInit once per log name and connection, not before every line
    unsigned batch = 64;             // lines of one log per call (LogMessages); 1: a call of its own each
};
void tuneBrokerHandOffs(const BrokerTuning& tuning);

}  // namespace velq
