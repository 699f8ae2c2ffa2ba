// Retrying file operations that another program's open makes fail for a
// moment.
#pragma once

#include <functional>
#include <string>

#include "platform/win32.h"

namespace kovi {

// How long a failing operation is retried: about two seconds on Windows,
// where virus scanners and indexers open files just after they are written
// or closed; not at all on the host, where no such opener exists.
#ifdef _WIN32
inline constexpr win32::ULONGLONG kTransientRetryMilliseconds = 2000;
#else
inline constexpr win32::ULONGLONG kTransientRetryMilliseconds = 0;
#endif

// The pause between two attempts.
inline constexpr win32::DWORD kTransientRetryPauseMilliseconds = 20;

// Runs the attempt on the path until it succeeds or fails for good, or until
// boundMilliseconds have passed since its first failure, with a short pause
// between attempts. The attempt answers true on success, or false with the
// last error set. A failure is transient when its code is
// ERROR_SHARING_VIOLATION, or ERROR_ACCESS_DENIED while the path is an
// existing file that is neither a directory nor read-only. Answers the last
// attempt's result, with the last error its failure left.
bool retryTransientFailures(const std::u16string& path, win32::ULONGLONG boundMilliseconds,
                            const std::function<bool()>& attempt);

// DeleteFileW, retried while it fails transiently.
bool deleteFileRetrying(const std::u16string& path);

}  // namespace kovi
