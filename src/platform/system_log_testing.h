// For tests: each call the notices make to the system's log, as made, with what the system
// answered. The system is called all the same; a recorder only watches.
#pragma once

#include <string>
#include <vector>

namespace velq::platform {

struct SystemLogCall {
    std::string source;                // the event source or the journal's SYSLOG_IDENTIFIER
    unsigned type = 0;                 // Windows: the event type; Linux: the priority
    unsigned eventId = 0;              // Windows only
    std::vector<std::string> strings;  // Windows: the event's strings; Linux: the journal's FIELD=value items
    bool taken = false;                // what the system answered
};
using SystemLogRecorder = void (*)(const SystemLogCall&);
// nullptr stops the recording.
void recordSystemLogCalls(SystemLogRecorder recorder);

}  // namespace velq::platform
