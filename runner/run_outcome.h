// How a managed run ended, judged from the child's exit code and its
// completion file, and the result line that tells it.
#pragma once

#include <cstdint>
#include <string>

namespace kovi {

// The failure message of a stale completion file that stays although its
// delete answered success.
inline constexpr const char* kStaleFileRemains = "stale completion file remains after DeleteFileW";

struct ManagedRunResult {
    std::uint32_t exitCode = 0;
    std::string outcome = "UNKNOWN";  // "SUCCEEDED", "FAILED" or "UNKNOWN"
    bool completionValid = false;
};

// Deletes the completion file an earlier run may have left, so that its record
// cannot count for this run. The run goes on when the file is gone, and when
// what stays at the path is nothing a record can be read from (a directory, a
// device, a name that cannot be opened). When the delete failed and a file
// stays (it could not be deleted, or another handle holds it), raises the
// DeleteFileW failure text; when the delete answered success and a file still
// stays, raises kStaleFileRemains.
void deleteStaleCompletionFile(const std::u16string& completionPath);

// Reads the completion file once and compares it byte for byte with the two
// records the nonce allows. Never raises: an unreadable file only changes the
// outcome.
ManagedRunResult determineRunOutcome(const std::u16string& completionPath,
                                     const std::u16string& nonce, std::uint32_t exitCode);

// The managed-process result line, line feed included: the whole content of
// the run's result file.
std::string formatManagedProcessResult(const ManagedRunResult& result);

}  // namespace kovi
