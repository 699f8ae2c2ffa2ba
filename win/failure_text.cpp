#include "win/failure_text.h"

#include "platform/win32.h"

namespace kovi {

std::string win32FailureText(std::string_view operation) {
    const win32::DWORD code = win32::GetLastError();  // first, before anything can change it
    std::string text(operation);
    text += " failed with Win32 error ";
    text += std::to_string(code);
    return text;
}

}  // namespace kovi
