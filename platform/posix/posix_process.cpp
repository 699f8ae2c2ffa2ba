// Processes and jobs on POSIX. Not yet implemented beyond ending the own
// process: every other call fails with ERROR_NOT_SUPPORTED.
#include <unistd.h>

#include "platform/posix/posix_api.h"

namespace posix {

DWORD PosixApi::GetModuleFileNameW(HMODULE, WCHAR*, DWORD) {
    setLastError(ERROR_NOT_SUPPORTED);
    return 0;
}
HANDLE PosixApi::GetStdHandle(DWORD) {
    setLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
}
HANDLE PosixApi::CreateJobObjectW(void*, const WCHAR*) {
    setLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
}
BOOL PosixApi::SetInformationJobObject(HANDLE, int, void*, DWORD) {
    setLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}
BOOL PosixApi::CreateProcessW(const WCHAR*, WCHAR*, void*, void*, BOOL, DWORD, void*,
                              const WCHAR*, STARTUPINFOW*, PROCESS_INFORMATION*) {
    setLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}
BOOL PosixApi::AssignProcessToJobObject(HANDLE, HANDLE) {
    setLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}
DWORD PosixApi::ResumeThread(HANDLE) {
    setLastError(ERROR_NOT_SUPPORTED);
    return RESUME_THREAD_FAILED;
}
DWORD PosixApi::WaitForSingleObject(HANDLE, DWORD) {
    setLastError(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
}
BOOL PosixApi::GetExitCodeProcess(HANDLE, DWORD*) {
    setLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}
BOOL PosixApi::TerminateProcess(HANDLE process, UINT exitCode) {
    if (process == CURRENT_PROCESS_HANDLE) {
        // Ends at once: no exit handlers, no flushing of the standard streams.
        ::_exit(static_cast<int>(exitCode & 0xFF));
    }
    setLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

}  // namespace posix
