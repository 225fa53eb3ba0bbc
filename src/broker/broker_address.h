// Where the broker service is found: spelled once, for the library's client and the tools that
// look for the service.
#pragma once

#define VELQ_BROKER_CLSID "{97197CB7-34DC-4D66-9EF9-D1CDC2103B19}"
// The same class as a CLSID initialiser, and its key under HKEY_LOCAL_MACHINE.
#define VELQ_BROKER_CLSID_FIELDS {0x97197CB7, 0x34DC, 0x4D66, {0x9E, 0xF9, 0xD1, 0xCD, 0xC2, 0x10, 0x3B, 0x19}}
#define VELQ_BROKER_CLASS_KEY "Software\\Classes\\CLSID\\" VELQ_BROKER_CLSID
#define VELQ_BROKER_BUS "com.velq.LogBroker"
#define VELQ_BROKER_PATH "/com/velq/LogBroker"
#define VELQ_BROKER_INTERFACE "com.velq.LogBroker"
