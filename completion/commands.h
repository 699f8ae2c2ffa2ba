// The child side of the completion protocol: complete, self-normal-failure
// and self-terminated.
#pragma once

#include <string>

namespace kovi {

// Writes the completion record for the nonce and outcome into the file.
// Returns 0.
int completeCommand(const std::u16string& file, const std::u16string& nonce,
                    const std::u16string& outcome);

// Writes a FAILED record to the file and nonce named by KOVI_COMPLETION_FILE
// and KOVI_COMPLETION_NONCE. Returns 1.
int selfNormalFailureCommand();

// Ends the process at once with exit code 1, writing nothing.
[[noreturn]] void selfTerminatedCommand();

}  // namespace kovi
