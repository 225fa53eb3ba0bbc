/* Prints how many processes run the program of the given file name: process_count.exe NAME */
#include <windows.h>
#include <tlhelp32.h>
#include <stdio.h>

int main(int argc, char** argv) {
    PROCESSENTRY32 entry;
    int n = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    BOOL more;
    ZeroMemory(&entry, sizeof entry);
    entry.dwSize = sizeof entry;
    if (argc != 2 || snapshot == INVALID_HANDLE_VALUE) return 1;
    for (more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        n += lstrcmpiA(entry.szExeFile, argv[1]) == 0;
    CloseHandle(snapshot);
    printf("%d\n", n);
    return 0;
}
