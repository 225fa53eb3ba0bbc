// What the tests look into and steer of the library's side of the broker service.
#pragma once

#include <cstdint>

namespace velq {

struct BrokerCounts {
    uint64_t timedOut;  // hand-offs that ran out of time
    uint64_t skipped;   // lines kept instead of handed over, for a pause
    uint64_t slow;      // hand-offs answered, but after more than kBrokerSlowMs
    uint64_t dropped;   // kept lines given up for the bound
    uint64_t kept;      // lines kept now
};
// What this process's hand-offs have met so far.
BrokerCounts brokerCounts();

// Ends a pause now (the tests' clock stands still).
void resumeBrokerHandOffs();
// Forgets the kept lines (for tests that leave some behind on purpose).
void discardKeptBrokerLines();

}  // namespace velq
