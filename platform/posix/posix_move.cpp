// Rename on POSIX. Not yet implemented: fails with ERROR_NOT_SUPPORTED.
#include "platform/posix/posix_api.h"

namespace posix {

BOOL PosixApi::MoveFileExW(const WCHAR*, const WCHAR*, DWORD) {
    setLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

}  // namespace posix
