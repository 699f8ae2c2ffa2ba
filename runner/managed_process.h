// The run command: one child in a kill-on-close job, its outcome judged, the
// result line written.
#pragma once

#include <string>
#include <vector>

namespace kovi {

// Returns 0 once the result file holds the managed-process result line.
int runManagedProcess(const std::u16string& resultPath, const std::u16string& completionPath,
                      const std::u16string& nonce, const std::vector<std::u16string>& childArguments);

}  // namespace kovi
