#include "win/environment.h"

#include <stdexcept>

#include "platform/win32.h"
#include "win/failure_text.h"

namespace kovi {

std::u16string readEnvironmentVariable(const std::u16string& name) {
    // The sizing call answers the size with the terminating NUL, or 0 when the
    // variable is not set (any other 0 reads as unset too).
    const win32::DWORD needed = win32::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (needed == 0) return std::u16string();

    std::u16string value(needed, u'\0');
    const win32::DWORD stored = win32::GetEnvironmentVariableW(name.c_str(), value.data(), needed);
    // 0 is a failure; `needed` or more means the value grew since the sizing
    // call. Neither is retried.
    if (stored == 0 || stored >= needed) {
        throw std::runtime_error(win32FailureText("GetEnvironmentVariableW"));
    }
    value.resize(stored);
    return value;
}

}  // namespace kovi
