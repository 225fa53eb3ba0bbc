// Where the broker service is found and what it answers to: spelled once, for the service, the
// library's client, the check and the test servers.
#pragma once

#include "velqlog_layout.h"

// The address itself is cmake/layout.cmake's, which the shipped files are made from too.
#define VELQ_BROKER_CLSID VELQ_LAYOUT_BROKER_CLSID
// The same class as a CLSID initialiser, and its key under HKEY_LOCAL_MACHINE.
#define VELQ_BROKER_CLSID_FIELDS VELQ_LAYOUT_BROKER_CLSID_FIELDS
#define VELQ_BROKER_CLASS_KEY "Software\\Classes\\CLSID\\" VELQ_BROKER_CLSID
#define VELQ_BROKER_BUS VELQ_LAYOUT_BROKER_BUS
#define VELQ_BROKER_PATH VELQ_LAYOUT_BROKER_OBJECT
#define VELQ_BROKER_INTERFACE VELQ_LAYOUT_BROKER_INTERFACE
// The D-Bus error a refusal comes back as; its message is the verdict's name.
#define VELQ_BROKER_REFUSED VELQ_BROKER_INTERFACE ".Error.Refused"

namespace velq {

// One method of the service. Every argument is text; on D-Bus the line, the last argument of the
// methods that carry one, goes as bytes ("ay") so that it reaches the file exactly as sent.
struct BrokerMethod {
    int id;                  // its DISPID on COM
    const char* name;
    const wchar_t* wideName;  // as COM's GetIDsOfNames is asked
    unsigned args;
    const char* signature;  // D-Bus: the arguments
    const char* result;     // D-Bus: the answer
    const char* argNames;   // D-Bus: the arguments' then the answer's names, each ending in a NUL
    bool lineAsBytes;       // the last argument is the line
};

inline constexpr BrokerMethod kBrokerInit{1, "logInit", L"logInit", 1, "s", "", "appName\0", false};
inline constexpr BrokerMethod kBrokerMessage{
    2, "LogOneMessage", L"LogOneMessage", 3, "ssay", "", "appName\0logName\0line\0", true};
inline constexpr BrokerMethod kBrokerTrade{3, "logTrade", L"logTrade", 1, "ay", "", "line\0", true};
// Answers the service's version and writes nothing.
inline constexpr BrokerMethod kBrokerProbe{4, "Probe", L"Probe", 0, "", "s", "version\0", false};
// A record of logFmt (and of the entry points that write through it), written where logFmt
// writes; LogOneMessage writes where logFmtEx writes.
inline constexpr BrokerMethod kBrokerFmtMessage{5, "LogFmtMessage", L"LogFmtMessage", 3, "ssay", "", "appName\0logName\0line\0", true};

// The methods of both transports (COM's by their DISPIDs).
inline constexpr const BrokerMethod* kBrokerMethods[] = {&kBrokerInit, &kBrokerMessage, &kBrokerTrade,
                                                         &kBrokerProbe, &kBrokerFmtMessage};

// D-Bus only: several lines of one log in one call, each judged and written as entryPoint (the
// name of LogOneMessage or LogFmtMessage) judges and writes a line of its own, answered with one
// verdict name per line ("written" for a line written). The lines go as an array of bytes.
inline constexpr BrokerMethod kBrokerBatch{
    0, "LogMessages", L"LogMessages", 4, "sssaay", "as", "appName\0logName\0entryPoint\0lines\0verdicts\0", false};
inline constexpr const char* kBrokerWritten = "written";
// The lines one batch may hold: the library sends at most kBrokerBatchLines, and of at most
// kBrokerBatchBytes in all but for a single longer line (far below the bus's message limit);
// the service refuses a call of more than kBrokerMostBatchLines whole.
inline constexpr unsigned kBrokerBatchLines = 64;
inline constexpr unsigned kBrokerBatchBytes = 256 * 1024;
inline constexpr unsigned kBrokerMostBatchLines = 256;

// The method of that name (compared exactly), or null.
template <typename Char>
const BrokerMethod* findBrokerMethod(const Char* name) {
    if (!name) return nullptr;
    for (const BrokerMethod* method : kBrokerMethods) {
        const char* own = method->name;
        const Char* p = name;
        while (*own && static_cast<unsigned>(*p) == static_cast<unsigned char>(*own)) ++own, ++p;
        if (!*own && !*p) return method;
    }
    return nullptr;
}

// The method with that COM DISPID, or null.
inline const BrokerMethod* brokerMethodById(long id) {
    for (const BrokerMethod* method : kBrokerMethods)
        if (method->id == id) return method;
    return nullptr;
}

}  // namespace velq
