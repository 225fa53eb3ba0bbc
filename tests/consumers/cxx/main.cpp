// A C++ caller built against an installed velqlog: logs one record of each kind, marked with
// argv[1] so that the test can find them.
#include <velqlog.h>

#include <string>
#include <vector>

static_assert(VELQLOG_VERSION_NUMBER == EXPECTED_VERSION_NUMBER,
              "velqlog.h does not carry the version of the package it was installed with");

int main(int argc, char** argv) {
    const std::string mark = argc > 1 ? argv[1] : "no-mark";
    logInit(nullptr, "ConsumerCxx");
    VELQLOG_FMT("consumer_cxx", VELQLOG_ERROR, 7u, "c++ caller %s, version %d", mark.c_str(),
                VELQLOG_VERSION_NUMBER);
    VELQLOG_STRINGS("consumer_cxx", mark.c_str(), std::vector<std::string>({"alpha", "beta"}));
    logTermainal();
    return 0;
}
