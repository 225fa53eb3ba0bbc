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

}  // namespace testhost
