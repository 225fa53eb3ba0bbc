/* A caller that keeps logging while the packages are upgraded under it:
 *   steady_caller APP MARK STOPFILE
 * logs "steady MARK <n>" for n = 1, 2, ... to the log "steady", one record every 5 ms, until
 * STOPFILE exists, then ends as velqlog.h asks (logTermainal) and prints the last n. Every
 * number up to it must then be in the file once. */
#include <velqlog.h>
#include <stdio.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

static void pause5ms(void) {
#ifdef _WIN32
    Sleep(5);
#else
    const struct timespec t = {0, 5000000};
    nanosleep(&t, NULL);
#endif
}

static int exists(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    fclose(f);
    return 1;
}

int main(int argc, char** argv) {
    unsigned n = 0;
    if (argc != 4) return 100;
    logInit(0, argv[1]);
    while (!exists(argv[3]) && n < 1000000u) {
        ++n;
        VELQLOG_FMT("steady", VELQLOG_NOTICE, 0u, "steady %s %u", argv[2], n);
        pause5ms();
    }
    logTermainal();
    printf("%u\n", n);
    return 0;
}
