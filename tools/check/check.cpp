// velqlog-check: says what the library of this build would do with the records of one
// application, or of every application the configuration names, and why it would drop them.
//
//   velqlog-check [--json] [--config FILE] [--log NAME] [--bundle FILE [--tail BYTES]] [APPLICATION...]
//
// Exit code: 0 when the records of every application checked would be kept (written by the
// application or by a broker that takes them), 1 when some would not, 2 on bad usage, 3 when the
// bundle asked for could not be written.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bundle.h"
#include "diagnosis.h"
#include "render.h"

namespace {

int usage(const char* message) {
    std::fprintf(stderr,
                 "velqlog-check: %s\n"
                 "usage: velqlog-check [--json] [--config FILE] [--log NAME] [--bundle FILE [--tail BYTES]]\n"
                 "                     [APPLICATION...]\n"
                 "  Without an application, every application section of the configuration is checked.\n"
                 "  --config FILE  check FILE instead of the machine's configuration file\n"
                 "  --log NAME     also try the existing log file NAME.log in each folder\n"
                 "  --bundle FILE  also write one support file (%s) with the configuration, the report,\n"
                 "                 the versions, the service's state, the folders' listings and the\n"
                 "                 last bytes of each log file and of the trade log; FILE must not exist\n"
                 "  --tail BYTES   how many of the last bytes of each log file the bundle takes (1048576)\n"
                 "  exit 0: records written, by the application or a broker that takes them; 1: some\n"
                 "  dropped or handed to a broker that does not take them; 2: bad usage; 3: no bundle\n",
                 message,
#ifdef _WIN32
                 ".zip"
#else
                 ".tar.gz"
#endif
    );
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool asJson = false;
    check::Request request;
    std::string bundle;
    uint64_t tail = check::kDefaultTail;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--json") asJson = true;
        else if (arg == "--config" || arg == "--log") {
            if (i + 1 >= argc || !*argv[i + 1]) return usage(("missing value for " + arg).c_str());
            (arg == "--config" ? request.configOverride : request.logName) = argv[++i];
        } else if (arg == "--bundle") {
            if (i + 1 >= argc || !*argv[i + 1]) return usage("missing value for --bundle");
            bundle = argv[++i];
        } else if (arg == "--tail") {
            const char* value = i + 1 < argc ? argv[++i] : "";
            char* end = nullptr;
            const unsigned long long n = std::strtoull(value, &end, 10);
            if (!*value || *end || *value == '-') return usage("--tail takes a number of bytes");
            tail = n;
        } else if (arg == "--help" || arg == "-h") {
            usage("says what happens to an application's records");
            return 0;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage(("unknown option " + arg).c_str());
        } else {
            request.apps.push_back(arg);
        }
    }
    if (!request.logName.empty() && request.logName.find_first_of("/\\") != std::string::npos)
        return usage("a log name has no folder in it");

    const check::Diagnosis diagnosis = check::diagnose(request);
    const std::string out = asJson ? check::renderJson(diagnosis) : check::renderText(diagnosis);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    if (!bundle.empty()) {
        // What the bundle took goes to standard error, so that --json keeps one document on output.
        std::string report;
        const bool written = check::writeBundle(diagnosis, bundle, tail, report);
        std::fwrite(report.data(), 1, report.size(), stderr);
        if (!written) return 3;
    }
    return diagnosis.exitCode;
}
