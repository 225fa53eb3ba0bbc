// The clock and machine-wide places the tests pin, in place of the real host functions.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace testhost {

void setTick(uint32_t tick);
void setTime(const velq::platform::LocalTime& time);
void setProgramFiles(const std::string& folder);
void setSystemRoot(const std::string& root);
// The wall clock runs as the system's, ahead by every step let pass: a configuration file written
// whole then looks as left alone as the step says, without the test waiting for it.
void letWallClockPass(int64_t ns);
void runWallClockAsIs();

}  // namespace testhost
