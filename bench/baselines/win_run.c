/* Baseline of `run` on Windows: win_run <result> <command line>. The child is started with
   CreateProcessW, waited for with WaitForSingleObject, and the result line written as the
   whole result file with one write-through write and a flush. A supervisor without a
   console starts its child with CREATE_NO_WINDOW, as any must that does not want a console
   window opened for a console child; the helper does so too. */
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 64;
    STARTUPINFOW startup;
    PROCESS_INFORMATION process;
    ZeroMemory(&startup, sizeof startup);
    ZeroMemory(&process, sizeof process);
    startup.cb = sizeof startup;
    DWORD attached[1];
    DWORD flags = GetConsoleProcessList(attached, 1) == 0 ? CREATE_NO_WINDOW : 0;
    if (!CreateProcessW(NULL, argv[2], NULL, NULL, TRUE, flags, NULL, NULL, &startup, &process)) return 1;
    DWORD code = 0;
    if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process.hProcess, &code)) {
        return 1;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    char line[256];
    int length = snprintf(line, sizeof line,
                          "{\"profile\":\"kovi-windows-managed-process/1\",\"exitCode\":%lu,"
                          "\"outcome\":\"%s\",\"completionValid\":false}\n",
                          (unsigned long)code, code == 0 ? "SUCCEEDED" : "UNKNOWN");
    HANDLE file = CreateFileW(argv[1], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                              FILE_FLAG_WRITE_THROUGH | FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    int ok = WriteFile(file, line, (DWORD)length, &written, NULL) && written == (DWORD)length &&
             FlushFileBuffers(file);
    return CloseHandle(file) && ok ? 0 : 1;
}
