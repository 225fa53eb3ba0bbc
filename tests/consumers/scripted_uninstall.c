/* Runs the uninstall key's QuietUninstallString as a deployment script would, and reports
 * whether anything it started is still running once it has returned:
 *   scripted_uninstall.exe KEY   prints "exit <code> running <processes left>"
 * The command runs in a job object, so that every process it starts is counted. */
#include <windows.h>
#include <stdio.h>

int main(int argc, char** argv) {
    wchar_t key[512], command[2048];
    DWORD size = sizeof command;
    HANDLE job;
    STARTUPINFOW start;
    PROCESS_INFORMATION process;
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting;
    DWORD code = 0;
    if (argc != 2 || !MultiByteToWideChar(CP_ACP, 0, argv[1], -1, key, 512)) return 101;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, L"QuietUninstallString", RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, NULL,
                     command, &size) != ERROR_SUCCESS) {
        fprintf(stderr, "no QuietUninstallString under HKLM\\%s\n", argv[1]);
        return 102;
    }
    ZeroMemory(&start, sizeof start);
    start.cb = sizeof start;
    job = CreateJobObjectW(NULL, NULL);
    if (!job || !CreateProcessW(NULL, command, NULL, NULL, FALSE, CREATE_SUSPENDED, NULL, NULL, &start, &process)) {
        fprintf(stderr, "cannot start %ls: %lu\n", command, GetLastError());
        return 103;
    }
    if (!AssignProcessToJobObject(job, process.hProcess)) {
        TerminateProcess(process.hProcess, 1);
        return 104;
    }
    ResumeThread(process.hThread);
    if (WaitForSingleObject(process.hProcess, 120000) != WAIT_OBJECT_0) {
        fprintf(stderr, "still running after 120 s: %ls\n", command);
        return 105;
    }
    GetExitCodeProcess(process.hProcess, &code);
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting, NULL))
        return 106;
    printf("exit %lu running %lu\n", code, accounting.ActiveProcesses);
    return 0;
}
