// The auxiliary entry points' own state: logOneItem's folder as last resolved and the trade log's
// kept path.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/core_state.h"
#include "record/record_state.h"

namespace velq {

// Guarded by the core state's guard, as logOneItem rewrites the application's name and logFmt's
// folder in the same hold.
struct AuxiliaryState {
    std::string cachedTradeLogPath;
    // Points at cachedTradeLogPath once it is set, which it then stays: read without the guard.
    std::atomic<const std::string*> tradeLogPathKept{nullptr};
    // logOneItem's folder as last resolved: for oneItemApp, from this version of the configuration
    // file (0: none).
    uint64_t oneItemVersion = 0;
    std::string oneItemApp;
    std::string oneItemFolder;
};

// What logOneItem works with: logFmt's states, whose application name and folder it rewrites, and
// its own. (The list and dump records go through logFmt's states alone.)
struct AuxiliaryStates {
    CoreState& core;
    RecordState& record;
    AuxiliaryState& auxiliary;
};

// What logTradeInfo works with: the core's state (for the configuration's path) and its own.
struct TradeStates {
    CoreState& core;
    AuxiliaryState& auxiliary;
};

}  // namespace velq
