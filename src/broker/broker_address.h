// Where the broker service is found: spelled once, for the library's client and the tools that
// look for the service.
#pragma once

#define VELQ_BROKER_CLSID "{97197CB7-34DC-4D66-9EF9-D1CDC2103B19}"
#define VELQ_BROKER_BUS "com.velq.LogBroker"
#define VELQ_BROKER_PATH "/com/velq/LogBroker"
#define VELQ_BROKER_INTERFACE "com.velq.LogBroker"
