#include "win/transient_retry.h"

#include "win/long_path.h"

namespace kovi {
namespace {

// An open whose sharing does not fit the opens already made fails with
// ERROR_SHARING_VIOLATION (an open without sharing fits none), and a scanner
// or indexer opens files just after they were written or closed. A file being
// examined can also refuse an open, delete or rename with ERROR_ACCESS_DENIED
// for a moment (DeleteFileW "marks a file for deletion on close", and until
// the last handle closes "subsequent calls to CreateFile to open the file fail
// with ERROR_ACCESS_DENIED"). A denial for a directory, a read-only file or a
// path that names no file is lasting and not retried.
bool isTransient(win32::DWORD code, const std::u16string& path) {
    if (code == win32::ERROR_SHARING_VIOLATION) return true;
    if (code != win32::ERROR_ACCESS_DENIED) return false;
    const win32::DWORD attributes = win32::GetFileAttributesW(path.c_str());
    return attributes != win32::INVALID_FILE_ATTRIBUTES &&
           (attributes & (win32::FILE_ATTRIBUTE_DIRECTORY | win32::FILE_ATTRIBUTE_READONLY)) == 0;
}

}  // namespace

bool retryTransientFailures(const std::u16string& path, win32::ULONGLONG boundMilliseconds,
                            const std::function<bool()>& attempt) {
    if (attempt()) return true;
    if (boundMilliseconds == 0) return false;
    win32::ULONGLONG deadline = 0;  // set at the first transient failure
    for (;;) {
        const win32::DWORD code = win32::GetLastError();
        bool again = isTransient(code, path);
        if (again) {
            const win32::ULONGLONG now = win32::GetTickCount64();
            if (deadline == 0) deadline = now + boundMilliseconds;
            again = now < deadline;
        }
        // The failure's own code, not one that the look at the path left.
        win32::SetLastError(code);
        if (!again) return false;
        win32::Sleep(kTransientRetryPauseMilliseconds);
        if (attempt()) return true;
    }
}

bool deleteFileRetrying(const std::u16string& path) {
    const std::u16string target = pathForCalls(path, PathUse::File);
    return retryTransientFailures(target, kTransientRetryMilliseconds,
                                  [&target] { return win32::DeleteFileW(target.c_str()) != 0; });
}

}  // namespace kovi
