#include "runner/run_outcome.h"

#include <exception>

#include "completion/record.h"
#include "win/files.h"
#include "win/utf8.h"

namespace kovi {

ManagedRunResult determineRunOutcome(const std::u16string& completionPath,
                                     const std::u16string& nonce, std::uint32_t exitCode) {
    ManagedRunResult result;
    result.exitCode = exitCode;
    result.outcome = "UNKNOWN";
    result.completionValid = false;

    try {
        const std::string content = readFileBounded(completionPath);
        const std::string succeeded = toUtf8(formatCompletionRecord(nonce, kOutcomeSucceeded));
        const std::string failed = toUtf8(formatCompletionRecord(nonce, kOutcomeFailed));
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
