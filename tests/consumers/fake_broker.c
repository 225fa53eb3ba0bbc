/* Stands in for velqlog-broker.exe in the installer test: appends its argument to
 * C:\broker-calls.txt, so that the test sees the installer register and unregister it. */
#include <stdio.h>

int main(int argc, char** argv) {
    FILE* calls = fopen("C:\\broker-calls.txt", "a");
    if (!calls) return 1;
    fprintf(calls, "%s\n", argc > 1 ? argv[1] : "");
    return fclose(calls) == 0 ? 0 : 1;
}
