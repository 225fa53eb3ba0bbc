/* A C caller built against an installed velqlog: logs one record of each kind, marked with
 * argv[1] so that the test can find them. */
#include <velqlog.h>

#if VELQLOG_VERSION_NUMBER != EXPECTED_VERSION_NUMBER
#error "velqlog.h does not carry the version of the package it was installed with"
#endif

int main(int argc, char** argv) {
    const char* mark = argc > 1 ? argv[1] : "no-mark";
    const unsigned char bytes[] = {0xde, 0xad};
    logInit(0, "ConsumerC");
    VELQLOG_FMT("consumer_c", VELQLOG_ERROR, 7u, "c caller %s, version %d", mark, VELQLOG_VERSION_NUMBER);
    VELQLOG_FMT_EX("ConsumerC", "consumer_c", VELQLOG_NOTICE, 0u, "c caller ex %s", mark);
    VELQLOG_BYTES("consumer_c", mark, bytes, 2);
    logTermainal();
    return 0;
}
