// Test broker service for the Linux build:
//   test_broker_service RECORD_FILE [--hang | --slow MS] [--start-after MS] [--refuse TEXT]
//                       [--hang-after N] [--no-batch] [--batches FILE]
// Owns the broker's bus name on the system bus and appends each call it receives to
// RECORD_FILE as "method|arg|arg...", before it replies; with --hang it never replies, with
// --slow it replies MS milliseconds later (MS for each line of a batch), with --hang-after after
// answering N calls; --start-after waits MS before it takes the name; with
// --refuse a line that holds TEXT is recorded and then refused, as the service refuses. The
// line arguments arrive as bytes and are recorded as they came; Probe answers a version. Each
// line of a LogMessages call is recorded as the call of its entry point for that line alone
// would be, and the call's number of lines appended to the --batches FILE; with --no-batch it
// serves no LogMessages, as an older service.
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>
#include <unistd.h>

#include "broker/broker_address.h"

namespace {

FILE* g_out = nullptr;
bool g_hang = false;
unsigned g_slowMs = 0;
unsigned g_answers = 0;  // calls answered before a hang; 0: no bound

// Whether this call goes unanswered.
bool hangs() {
    if (g_hang) return true;
    if (g_answers == 0) return false;
    if (--g_answers == 0) g_hang = true;  // the next one hangs
    return false;
}
std::string g_refuse;
FILE* g_batches = nullptr;

bool refused(const void* bytes, std::size_t size) {
    return !g_refuse.empty() && std::string_view(static_cast<const char*>(bytes), size).find(g_refuse) != std::string_view::npos;
}

int recordCall(sd_bus_message* m, const velq::BrokerMethod& method) {
    std::fputs(method.name, g_out);
    const bool line = method.lineAsBytes;
    const unsigned names = method.args - (line ? 1 : 0);  // the string arguments before the line
    for (unsigned i = 0; i < names; ++i) {
        const char* s = nullptr;
        if (sd_bus_message_read_basic(m, 's', &s) < 0) return -1;
        std::fprintf(g_out, "|%s", s);
    }
    if (line) {
        const void* bytes = nullptr;
        std::size_t size = 0;
        if (sd_bus_message_read_array(m, 'y', &bytes, &size) < 0) return -1;
        std::fputc('|', g_out);
        std::fwrite(bytes, 1, size, g_out);
        if (refused(bytes, size)) {
            std::fputc('\n', g_out);
            std::fflush(g_out);
            return sd_bus_reply_method_errorf(m, VELQ_BROKER_REFUSED, "%s", "bad-line");
        }
    }
    std::fputc('\n', g_out);
    std::fflush(g_out);
    if (hangs()) return 1;  // taken, never answered: the caller waits for its own deadline
    if (g_slowMs) usleep(g_slowMs * 1000);
    return sd_bus_reply_method_return(m, "");
}

int onInit(sd_bus_message* m, void*, sd_bus_error*) { return recordCall(m, velq::kBrokerInit); }
int onMessage(sd_bus_message* m, void*, sd_bus_error*) { return recordCall(m, velq::kBrokerMessage); }
int onFmtMessage(sd_bus_message* m, void*, sd_bus_error*) { return recordCall(m, velq::kBrokerFmtMessage); }
int onTrade(sd_bus_message* m, void*, sd_bus_error*) { return recordCall(m, velq::kBrokerTrade); }
int onMessages(sd_bus_message* m, void*, sd_bus_error*) {
    const char *app = nullptr, *logName = nullptr, *entry = nullptr;
    if (sd_bus_message_read(m, "sss", &app, &logName, &entry) < 0) return -1;
    if (sd_bus_message_enter_container(m, 'a', "ay") < 0) return -1;
    std::vector<const char*> verdicts;
    for (;;) {
        const void* bytes = nullptr;
        std::size_t size = 0;
        const int r = sd_bus_message_read_array(m, 'y', &bytes, &size);
        if (r < 0) return -1;
        if (r == 0) break;
        std::fprintf(g_out, "%s|%s|%s|", entry, app, logName);
        std::fwrite(bytes, 1, size, g_out);
        std::fputc('\n', g_out);
        verdicts.push_back(refused(bytes, size) ? "bad-line" : velq::kBrokerWritten);
    }
    std::fflush(g_out);
    if (g_batches) {
        std::fprintf(g_batches, "%zu\n", verdicts.size());
        std::fflush(g_batches);
    }
    if (hangs()) return 1;
    if (g_slowMs) usleep(static_cast<useconds_t>(g_slowMs * 1000 * verdicts.size()));
    verdicts.push_back(nullptr);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append_strv(reply, const_cast<char**>(verdicts.data()));
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}
// Probe writes nothing, so it is recorded nowhere either.
int onProbe(sd_bus_message* m, void*, sd_bus_error*) { return g_hang ? 1 : sd_bus_reply_method_return(m, "s", "test"); }

#define VELQ_METHOD(method, handler) \
    SD_BUS_METHOD(method.name, method.signature, method.result, handler, SD_BUS_VTABLE_UNPRIVILEGED)
const sd_bus_vtable kVtable[] = {SD_BUS_VTABLE_START(0),
                                 VELQ_METHOD(velq::kBrokerInit, onInit),
                                 VELQ_METHOD(velq::kBrokerMessage, onMessage),
                                 VELQ_METHOD(velq::kBrokerTrade, onTrade),
                                 VELQ_METHOD(velq::kBrokerProbe, onProbe),
                                 VELQ_METHOD(velq::kBrokerFmtMessage, onFmtMessage),
                                 VELQ_METHOD(velq::kBrokerBatch, onMessages),
                                 SD_BUS_VTABLE_END};
#undef VELQ_METHOD

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || !(g_out = std::fopen(argv[1], "a+"))) return 2;
    // An instance killed mid-record left its last one cut: it ends here, on a line of its own.
    if (std::fseek(g_out, -1, SEEK_END) == 0 && std::fgetc(g_out) != '\n') {
        std::fputc('\n', g_out);
        std::fflush(g_out);
    }
    unsigned startAfterMs = 0;
    bool batches = true;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--hang") {
            g_hang = true;
        } else if (arg == "--hang-after" && i + 1 < argc) {
            g_answers = static_cast<unsigned>(std::stoul(argv[++i]));
        } else if (arg == "--no-batch") {
            batches = false;
        } else if (arg == "--batches" && i + 1 < argc) {
            if (!(g_batches = std::fopen(argv[++i], "a"))) return 2;
        } else if (arg == "--refuse" && i + 1 < argc) {
            g_refuse = argv[++i];
        } else if ((arg == "--slow" || arg == "--start-after") && i + 1 < argc) {
            (arg == "--slow" ? g_slowMs : startAfterMs) = static_cast<unsigned>(std::stoul(argv[++i]));
        } else {
            return 2;
        }
    }
    if (startAfterMs) usleep(startAfterMs * 1000);
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return 3;
    // Without the batch: the table ends before it, its last entry.
    static sd_bus_vtable table[sizeof kVtable / sizeof kVtable[0]];
    std::copy(std::begin(kVtable), std::end(kVtable), table);
    if (!batches) table[sizeof kVtable / sizeof kVtable[0] - 2] = SD_BUS_VTABLE_END;
    if (sd_bus_add_object_vtable(bus, nullptr, VELQ_BROKER_PATH, VELQ_BROKER_INTERFACE, table, nullptr) < 0)
        return 4;
    if (sd_bus_request_name(bus, VELQ_BROKER_BUS, 0) < 0) return 5;
    for (;;) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) break;  // the bus went away: the test is over
        if (r > 0) continue;
        if (sd_bus_wait(bus, UINT64_MAX) < 0) break;
    }
    sd_bus_unref(bus);
    return 0;
}
