/* Reads velqlog.dll's version resource as Windows shows it (file properties, installers) and
 * checks it against the header the caller was built with. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <velqlog.h>

/* Looks one string up in the version block that info holds. The result points into that block, so
   it is valid only until main frees it. A missing or empty entry gives "", which callers can
   compare or index without a null check. */
static const char* stringValue(void* info, const char* name) {
    char key[128];
    char* value = NULL;
    UINT size = 0;
    /* 0409 is US English and 04B0 is code page 1200, Unicode; strings filed under another pair are
       not found. */
    snprintf(key, sizeof key, "\\StringFileInfo\\040904B0\\%s", name);
    if (!VerQueryValueA(info, key, (void**)&value, &size) || size == 0) return "";
    return value;
}

int main(void) {
    /* Finds the DLL only if it is already loaded and takes no reference, so there is nothing to
       release. */
    HMODULE dll = GetModuleHandleA("velqlog.dll");
    char path[MAX_PATH];
    DWORD handle = 0;
    DWORD size;
    void* info;
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT fixedSize = 0;
    char expected[32];
    int failures = 0;

    logInit(NULL, "DllVersionCheck"); /* linked, so loaded */
    /* Exit code 2 means the check could not be made, 1 that the resource is missing or wrong. */
    if (!dll || !GetModuleFileNameA(dll, path, MAX_PATH)) return 2;
    size = GetFileVersionInfoSizeA(path, &handle);
    if (size == 0) {
        printf("%s: no version resource (error %lu)\n", path, GetLastError());
        return 1;
    }
    info = malloc(size);
    if (!info || !GetFileVersionInfoA(path, 0, size, info)) return 2;
    if (!VerQueryValueA(info, "\\", (void**)&fixed, &fixedSize) || fixedSize < sizeof *fixed) return 1;

    printf("%s: %u.%u.%u.%u, \"%s\", \"%s\", \"%s\"\n", path, (unsigned)HIWORD(fixed->dwFileVersionMS),
           (unsigned)LOWORD(fixed->dwFileVersionMS), (unsigned)HIWORD(fixed->dwFileVersionLS),
           (unsigned)LOWORD(fixed->dwFileVersionLS), stringValue(info, "CompanyName"),
           stringValue(info, "FileDescription"), stringValue(info, "ProductVersion"));
    /* MAKELONG takes the low word first: 2.3.4 gives 0x00020003 and 0x00040000, the fourth part
       being 0. */
    if (fixed->dwFileVersionMS != (DWORD)MAKELONG(VELQLOG_VERSION_MINOR, VELQLOG_VERSION_MAJOR) ||
        fixed->dwFileVersionLS != (DWORD)MAKELONG(0, VELQLOG_VERSION_PATCH) ||
        fixed->dwProductVersionMS != fixed->dwFileVersionMS || fixed->dwProductVersionLS != fixed->dwFileVersionLS) {
        printf("fixed file and product version differ from velqlog.h\n");
        /* Counted rather than returned at once, so that one run reports every mismatch. */
        ++failures;
    }
    snprintf(expected, sizeof expected, "%d.%d.%d", VELQLOG_VERSION_MAJOR, VELQLOG_VERSION_MINOR,
             VELQLOG_VERSION_PATCH);
    if (strcmp(stringValue(info, "FileVersion"), expected) != 0 ||
        strcmp(stringValue(info, "ProductVersion"), expected) != 0) {
        printf("FileVersion/ProductVersion strings are not %s\n", expected);
        ++failures;
    }
    if (strcmp(stringValue(info, "CompanyName"), "VELQ") != 0 || stringValue(info, "FileDescription")[0] == '\0') {
        printf("CompanyName is not VELQ or FileDescription is empty\n");
        ++failures;
    }
    free(info);
    return failures == 0 ? 0 : 1;
}
