// Where a record comes from and what it says about itself, as the caller passed it.
#pragma once

#include <cstdint>

namespace velq {

inline constexpr int32_t LevelError = 1;
inline constexpr int32_t LevelNotice = 2;
inline constexpr int32_t LevelTrace = 3;

struct CallSite {
    const char* logName;
    const char* sourceFile;
    int32_t sourceLine;
    const char* functionName;
    int32_t level;
    uint32_t status;
};

}  // namespace velq
