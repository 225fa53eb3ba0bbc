// velqlog-check: says what the library of this build would do with the records of one
// application, or of every application the configuration names, and why it would drop them.
//
//   velqlog-check [--json] [--config FILE] [--log NAME] [APPLICATION...]
//
// Exit code: 0 when the records of every application checked would be kept (written by the
// application or by a broker that answers), 1 when some would not, 2 on bad usage.
#include <cstdio>
#include <string>

#include "diagnosis.h"
#include "render.h"

namespace {

int usage(const char* message) {
    std::fprintf(stderr,
                 "velqlog-check: %s\n"
                 "usage: velqlog-check [--json] [--config FILE] [--log NAME] [APPLICATION...]\n"
                 "  Without an application, every application section of the configuration is checked.\n"
                 "  --config FILE  check FILE instead of the machine's configuration file\n"
                 "  --log NAME     also try the existing log file NAME.log in each folder\n"
                 "  exit 0: records written, by the application or a broker that answers; 1: some dropped or\n"
                 "  handed to a broker that does not answer; 2: bad usage\n",
                 message);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool asJson = false;
    check::Request request;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--json") asJson = true;
        else if (arg == "--config" || arg == "--log") {
            if (i + 1 >= argc || !*argv[i + 1]) return usage(("missing value for " + arg).c_str());
            (arg == "--config" ? request.configOverride : request.logName) = argv[++i];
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
    return diagnosis.exitCode;
}
