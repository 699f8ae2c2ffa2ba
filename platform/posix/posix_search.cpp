// Finding programs the Windows way: the host build starts every program
// directly, never through a command interpreter, so it has no use for
// Windows' system directories or its program search. These calls fail with
// ERROR_NOT_SUPPORTED.
#include "platform/posix/posix_api.h"

namespace posix {

UINT PosixApi::GetSystemDirectoryW(WCHAR*, UINT) {
    setLastError(ERROR_NOT_SUPPORTED);
    return 0;
}

UINT PosixApi::GetWindowsDirectoryW(WCHAR*, UINT) {
    setLastError(ERROR_NOT_SUPPORTED);
    return 0;
}

DWORD PosixApi::SearchPathW(const WCHAR*, const WCHAR*, const WCHAR*, DWORD, WCHAR*, WCHAR**) {
    setLastError(ERROR_NOT_SUPPORTED);
    return 0;
}

}  // namespace posix
