// Files on POSIX. Not yet implemented: every call fails with
// ERROR_NOT_SUPPORTED so that nothing pretends to work.
#include "platform/posix/posix_api.h"

namespace posix {

HANDLE PosixApi::CreateFileW(const WCHAR*, DWORD, DWORD, void*, DWORD, DWORD, HANDLE) {
    setLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
}
BOOL PosixApi::WriteFile(HANDLE, const void*, DWORD, DWORD*, void*) {
    setLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}
BOOL PosixApi::FlushFileBuffers(HANDLE) {
    setLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}
BOOL PosixApi::ReadFile(HANDLE, void*, DWORD, DWORD*, void*) {
    setLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}
BOOL PosixApi::GetFileSizeEx(HANDLE, LARGE_INTEGER*) {
    setLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}
BOOL PosixApi::DeleteFileW(const WCHAR*) {
    setLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

}  // namespace posix
