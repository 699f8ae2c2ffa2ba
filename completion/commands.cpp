#include "completion/commands.h"

#include <cstdlib>
#include <stdexcept>

#include "completion/record.h"
#include "platform/win32.h"
#include "win/environment.h"
#include "win/files.h"

namespace kovi {

int completeCommand(const std::u16string& file, const std::u16string& nonce,
                    const std::u16string& outcome) {
    // An invalid outcome, then a nonce no record can be made for, is refused
    // before the file system is touched.
    validateCompletionOutcome(outcome);
    const std::string record = completionRecordBytes(nonce, outcome);
    writeFileThrough(file, record, win32::CREATE_ALWAYS);
    return 0;
}

int selfNormalFailureCommand() {
    // Both are read before either is judged.
    const std::u16string file = readEnvironmentVariable(u"KOVI_COMPLETION_FILE");
    const std::u16string nonce = readEnvironmentVariable(u"KOVI_COMPLETION_NONCE");
    if (file.empty() || nonce.empty()) {
        throw std::runtime_error("managed completion environment is missing");
    }
    completeCommand(file, nonce, std::u16string(kOutcomeFailed));
    return 1;
}

void selfTerminatedCommand() {
    win32::TerminateProcess(win32::GetCurrentProcess(), 1);
    win32::ExitProcess(1);
    // Not reached: ExitProcess does not return. Should a platform's ever do,
    // the process still ends at once with 1, without exit handlers.
    std::_Exit(1);
}

}  // namespace kovi
