// logFmtEx's own state: the settings it read per application, and when it last read them.
#pragma once

#include <cstdint>
#include <mutex>

#include "core/core_state.h"
#include "perapp/settings_cache.h"

namespace velq {

struct PerAppState {
    // Keeps each refresh-or-look-up step of logFmtEx whole; held only for copies and stores.
    std::mutex guard;
    SettingsCache cache;
    uint32_t refreshTick = 0;
};

// What logFmtEx works with: the core's state (for the configuration's path) and its own.
struct PerAppStates {
    CoreState& core;
    PerAppState& perApp;
};

}  // namespace velq
