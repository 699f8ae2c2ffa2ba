#include "runner/run_outcome.h"

#include <exception>
#include <stdexcept>

#include "completion/record.h"
#include "platform/win32.h"
#include "win/failure_text.h"
#include "win/files.h"
#include "win/long_path.h"
#include "win/transient_retry.h"

namespace kovi {
namespace {

// After a failed delete: whether a file stays at the path from which the
// judgement could read a record. A file that is open without sharing (32)
// stays as well. A directory (5), a name that is gone or cannot be opened, and
// a device or pipe (no disk file) hold no record.
bool fileRemains(const std::u16string& path) {
    const win32::HANDLE file = win32::CreateFileW(
        pathForCalls(path, PathUse::File).c_str(), win32::GENERIC_READ,
        win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE | win32::FILE_SHARE_DELETE, nullptr,
        win32::OPEN_EXISTING, win32::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == win32::INVALID_HANDLE_VALUE) {
        return win32::GetLastError() == win32::ERROR_SHARING_VIOLATION;
    }
    const bool diskFile = win32::GetFileType(file) == win32::FILE_TYPE_DISK;
    win32::CloseHandle(file);
    return diskFile;
}

}  // namespace

void deleteStaleCompletionFile(const std::u16string& completionPath) {
    // Retried on Windows while a scanner holds the file for a moment.
    if (deleteFileRetrying(completionPath)) return;
    const win32::DWORD code = win32::GetLastError();
    if (code == win32::ERROR_FILE_NOT_FOUND || code == win32::ERROR_PATH_NOT_FOUND) return;
    // The text carries the delete's own code, not one the check below leaves.
    const std::string failure = win32FailureText("DeleteFileW");
    if (fileRemains(completionPath)) throw std::runtime_error(failure);
}

ManagedRunResult determineRunOutcome(const std::u16string& completionPath,
                                     const std::u16string& nonce, std::uint32_t exitCode) {
    ManagedRunResult result;
    result.exitCode = exitCode;
    result.outcome = "UNKNOWN";
    result.completionValid = false;

    try {
        const std::string content = readFileBounded(completionPath);
        // A nonce no record can be made for is proved by no content.
        const std::string succeeded = completionRecordBytes(nonce, kOutcomeSucceeded);
        const std::string failed = completionRecordBytes(nonce, kOutcomeFailed);
        // The two fields change together, and only after everything that can fail.
        if (content == succeeded && exitCode == 0) {
            result.outcome = "SUCCEEDED";
            result.completionValid = true;
        } else if (content == failed && exitCode != 0) {
            result.outcome = "FAILED";
            result.completionValid = true;
        }
    } catch (const std::exception&) {
        // An unreadable completion file proves nothing; the exit code still counts below.
    }

    // A zero exit code is trusted for success even without a proof.
    if (exitCode == 0 && result.outcome == "UNKNOWN") result.outcome = "SUCCEEDED";
    return result;
}

std::string formatManagedProcessResult(const ManagedRunResult& result) {
    std::string line = "{\"profile\":\"kovi-windows-managed-process/1\",\"exitCode\":";
    line += std::to_string(result.exitCode);
    line += ",\"outcome\":\"";
    line += result.outcome;
    line += "\",\"completionValid\":";
    line += result.completionValid ? "true" : "false";
    line += "}\n";
    return line;
}

}  // namespace kovi
