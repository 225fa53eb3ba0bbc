// The process's state, composed of each subsystem's own. The entry points hand each subsystem the
// parts it works with; the one instance of the process lives in exports.cpp, and tests make
// their own.
#pragma once

#include "auxiliary/auxiliary_state.h"
#include "core/core_state.h"
#include "perapp/perapp_state.h"
#include "record/record_state.h"

namespace velq {

struct LoggerState {
    CoreState core;
    RecordState record;
    PerAppState perApp;
    AuxiliaryState auxiliary;

    // What each subsystem's functions take of it.
    operator CoreState&() { return core; }
    operator RecordStates() { return {core, record}; }
    operator PerAppStates() { return {core, perApp}; }
    operator AuxiliaryStates() { return {core, record, auxiliary}; }
    operator TradeStates() { return {core, auxiliary}; }
};

}  // namespace velq
