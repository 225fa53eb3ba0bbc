/* A caller whose records the library may not write: the test puts a folder where its log
 * "refused" would be, so every record of it is handed to the broker. Each record also goes,
 * from the same call site, to the writable log "direct": the pair shows whether the broker
 * writes a line as the library does.
 *   refused_caller.exe APP MARK SIGNALS COUNT
 * Creates SIGNALS\APP.up and waits for SIGNALS\start; logs one record to "ready" (which reads
 * the configuration) and waits for SIGNALS\go; then logs COUNT pairs over the next 2 s, the
 * first at once, and ends right after the last, as velqlog.h asks: with logTermainal.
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
static const DWORD kGaps[] = {0, 250, 250, 500, 700};
/* The library reads its configuration again 5 s after "ready": every pair must come before. */
static const DWORD kWindowMs = 4500;

/* Waits up to 30 s for SIGNALS\name to exist. */
static int awaitSignal(const char* signals, const char* name) {
    char path[MAX_PATH];
    DWORD waited;
    snprintf(path, sizeof path, "%s\\%s", signals, name);
    for (waited = 0; GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES; waited += 20) {
        if (waited > 30000) return 0;
        Sleep(20);
    }
    return 1;
}

int main(int argc, char** argv) {
    static const char* const names[] = {"direct", "refused"};
    char up[MAX_PATH];
    HANDLE file;
    DWORD ready;
    int count, i, n;
    if (argc != 5) return 100;
    count = atoi(argv[4]);
    if (count < 1 || count > (int)(sizeof kGaps / sizeof kGaps[0])) return 101;
#ifdef STA_CALLER
    if (FAILED(CoInitializeEx(NULL, COINIT_APARTMENTTHREADED))) return 102;
#endif
    snprintf(up, sizeof up, "%s\\%s.up", argv[3], argv[1]);
    file = CreateFileA(up, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return 103;
    CloseHandle(file);
    if (!awaitSignal(argv[3], "start")) return 104;
    logInit(0, argv[1]);
    VELQLOG_FMT("ready", VELQLOG_NOTICE, 0u, "%s ready", argv[2]);
    ready = GetTickCount();
    if (!awaitSignal(argv[3], "go")) return 105;
    for (i = 0; i < count; ++i) {
        Sleep(kGaps[i]);
        if (GetTickCount() - ready > kWindowMs) {
            fprintf(stderr, "%s: record %d came %lu ms after the configuration was read\n", argv[1], i,
                    (unsigned long)(GetTickCount() - ready));
            return 106;
        }
        for (n = 0; n < 2; ++n)
            VELQLOG_FMT(names[n], VELQLOG_ERROR, 0x2au, "%s record %d \xE9t\xE9 [%s]", argv[2], i, argv[1]);
    }
    logTermainal();
    return 0;
}
