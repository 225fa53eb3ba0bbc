// Test helper: broker_caller APP LOGNAME MESSAGE [--terminate]
// A plain caller of the library as built for users, that never initialises COM: one record, then
// (with --terminate) logTermainal, and it ends at once.
#include <velqlog.h>

#include <cstring>

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) return 2;
    logInit(nullptr, argv[1]);
    logFmt(argv[2], "main.c", 1, "Fn", 1, 0, "%s", argv[3]);
    if (argc == 5 && std::strcmp(argv[4], "--terminate") == 0) logTermainal();
    return 0;
}
