// The library's side of the broker service, which writes lines the process may not write itself.
#pragma once

namespace velq {

// A record line (without its line feed) refused by the log file of appName's logName.
void forwardRecord(const char* appName, const char* logName, const char* line);
// A trade line refused by the trade log.
void forwardTrade(const char* logName, const char* line);

}  // namespace velq
