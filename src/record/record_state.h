// logFmt's own state: the process-wide settings its refresh last stored.
#pragma once

#include <cstdint>
#include <string>

#include "core/call_site.h"
#include "core/core_state.h"

namespace velq {

// Guarded by the core state's guard: a record copies these with the application's name and the
// process's file name in one hold.
struct RecordState {
    std::string logFolder;  // empty, or ending in a separator
    uint32_t maxFileSize = 0x100000;
    uint32_t archivesKept = 0;  // LogFileMaxArchives as the refresh last read it
    int32_t configuredLevel = LevelError;
    uint32_t refreshTick = 0;
    bool refreshBegun = false;  // a refresh has started: an empty folder then means it is still reading
};

// What logFmt works with: the core's state and its own.
struct RecordStates {
    CoreState& core;
    RecordState& record;
};

}  // namespace velq
