#include "broker/broker_client.h"

#include "platform/platform.h"

namespace velq {
namespace {

constexpr platform::BrokerAddress kBroker = {
    "{97197CB7-34DC-4D66-9EF9-D1CDC2103B19}",
    "com.velq.LogBroker",
    "/com/velq/LogBroker",
    "com.velq.LogBroker",
};

// Lives for one forwarded line: connect, introduce the log, hand over, let go.
struct BrokerClient {
    platform::BrokerConnection dispatch{kBroker};
    bool connected = false;

    bool connect(const char* logName) {
        if (!dispatch.isOpen()) return false;
        dispatch.call("logInit", {logName});
        connected = true;
        return connected;
    }
};

}  // namespace

// Out of line: rare, and kept out of the flattened record path.
[[gnu::noinline]] void forwardRecord(const char* appName, const char* logName, const char* line) {
    if (!line) return;
    BrokerClient client;
    if (client.connect(logName)) client.dispatch.call("LogOneMessage", {appName, logName, line});
}

void forwardTrade(const char* logName, const char* line) {
    if (!line) return;
    BrokerClient client;
    if (client.connect(logName)) client.dispatch.call("logTrade", {line});
}

}  // namespace velq
