// The message with which every failed Win32 call is reported.
#pragma once

#include <string>
#include <string_view>

namespace kovi {

// "<operation> failed with Win32 error <code>", the code being the calling
// thread's last error, read before anything else, in unsigned decimal.
std::string win32FailureText(std::string_view operation);

}  // namespace kovi
