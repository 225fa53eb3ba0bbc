// logFmtEx: one formatted record into the folder of the application named by the call.
#pragma once

#include <cstdarg>

#include "core/call_site.h"
#include "perapp/perapp_state.h"

namespace velq {

void logFmtExV(PerAppStates state, const char* appName, const CallSite& site, const char* format,
               va_list args);

}  // namespace velq
