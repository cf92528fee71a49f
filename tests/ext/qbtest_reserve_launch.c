/* qbtest_launch.exe ADDRESS+SIZE PROGRAM [ARGUMENTS...]
 *
 * Starts PROGRAM suspended, reserves SIZE bytes at ADDRESS (hexadecimal) in it before any
 * DLL of its imports is loaded, lets it run and ends with its exit code. The wine tests
 * use it to make the loader put php5.dll somewhere else than its preferred base, which no
 * setting of PHP's can do. The program shares this process's standard handles and dies
 * with it (a job object closed at exit kills what it holds), so that a test ending the
 * launcher ends the worker. Test-only, never shipped.
 */
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

/* The command line after the first two words, as it was given. */
static const wchar_t *after_two_words(const wchar_t *s) {
    for (int word = 0; word < 2; word++) {
        while (*s == L' ' || *s == L'\t') s++;
        int quoted = 0;
        while (*s && (quoted || (*s != L' ' && *s != L'\t'))) {
            if (*s == L'"') quoted = !quoted;
            s++;
        }
    }
    while (*s == L' ' || *s == L'\t') s++;
    return s;
}

int main(int argc, char **argv) {
    unsigned long address = 0, size = 0;
    if (argc < 3 || sscanf(argv[1], "%lx+%lx", &address, &size) != 2 || !size) {
        fprintf(stderr, "usage: qbtest_launch ADDRESS+SIZE PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    const wchar_t *rest = after_two_words(GetCommandLineW());
    wchar_t *line = _wcsdup(rest);

    HANDLE job = CreateJobObjectW(NULL, NULL);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    memset(&limits, 0, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!job || !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        fprintf(stderr, "qbtest_launch: no job object (%lu)\n", GetLastError());
        return 2;
    }

    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    HANDLE std_handles[3] = {si.hStdInput, si.hStdOutput, si.hStdError};
    for (int i = 0; i < 3; i++)
        if (std_handles[i] && std_handles[i] != INVALID_HANDLE_VALUE)
            SetHandleInformation(std_handles[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

    PROCESS_INFORMATION pi;
    if (!CreateProcessW(NULL, line, NULL, NULL, TRUE, CREATE_SUSPENDED, NULL, NULL, &si, &pi)) {
        fprintf(stderr, "qbtest_launch: cannot start %ls (%lu)\n", line, GetLastError());
        return 2;
    }
    if (!AssignProcessToJobObject(job, pi.hProcess)) {
        fprintf(stderr, "qbtest_launch: cannot put the program in the job (%lu)\n", GetLastError());
        TerminateProcess(pi.hProcess, 2);
        return 2;
    }
    if (!VirtualAllocEx(pi.hProcess, (void *)(ULONG_PTR)address, size, MEM_RESERVE, PAGE_NOACCESS)) {
        fprintf(stderr, "qbtest_launch: cannot reserve 0x%08lx+0x%lx in the program (%lu)\n", address,
                size, GetLastError());
        TerminateProcess(pi.hProcess, 2);
        return 2;
    }
    ResumeThread(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 2;
    GetExitCodeProcess(pi.hProcess, &code);
    return (int)code;
}
