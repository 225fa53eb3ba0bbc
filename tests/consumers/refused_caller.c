/* A caller whose records the library may not write: the test puts a folder where its log
 * "refused" would be, so every record of it is handed to the broker. Each record also goes,
 * from the same call site, to the writable log "direct": the pair shows whether the broker
 * writes a line as the library does.
 *   refused_caller.exe APP MARK GO_FILE COUNT
 * Logs one record to "ready" (which reads the configuration), waits for GO_FILE, then logs
 * COUNT pairs over the next seconds, the first at once, and exits right after the last.
 * Built with -DSTA_CALLER it joins a single-threaded apartment first; without, it never
 * initialises COM. */
#include <velqlog.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#ifdef STA_CALLER
#include <objbase.h>
#endif

/* Milliseconds between two pairs: the first ones fall within a cold broker's start. */
static const DWORD kGaps[] = {0, 300, 300, 900, 1000};
/* The library reads its configuration again 5 s after "ready": every pair must come before. */
static const DWORD kWindowMs = 4500;

int main(int argc, char** argv) {
    static const char* const names[] = {"direct", "refused"};
    DWORD ready, waited;
    int count, i, n;
    if (argc != 5) return 100;
    count = atoi(argv[4]);
    if (count < 1 || count > (int)(sizeof kGaps / sizeof kGaps[0])) return 101;
#ifdef STA_CALLER
    if (FAILED(CoInitializeEx(NULL, COINIT_APARTMENTTHREADED))) return 102;
#endif
    logInit(0, argv[1]);
    VELQLOG_FMT("ready", VELQLOG_NOTICE, 0u, "%s ready", argv[2]);
    ready = GetTickCount();
    for (waited = 0; GetFileAttributesA(argv[3]) == INVALID_FILE_ATTRIBUTES; waited += 50) {
        if (waited > 30000) return 103;
        Sleep(50);
    }
    for (i = 0; i < count; ++i) {
        Sleep(kGaps[i]);
        if (GetTickCount() - ready > kWindowMs) {
            fprintf(stderr, "%s: record %d came %lu ms after the configuration was read\n", argv[1], i,
                    (unsigned long)(GetTickCount() - ready));
            return 104;
        }
        for (n = 0; n < 2; ++n)
            VELQLOG_FMT(names[n], VELQLOG_ERROR, 0x2au, "%s record %d \xE9t\xE9 [%s]", argv[2], i, argv[1]);
    }
    return 0;
}
