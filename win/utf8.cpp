#include "win/utf8.h"

#include <limits>
#include <stdexcept>

#include "platform/win32.h"

namespace kovi {

std::string toUtf8(std::u16string_view text) {
    if (text.empty()) return std::string();
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::runtime_error("UTF-8 conversion failed");
    }
    const int length = static_cast<int>(text.size());
    const int needed = win32::WideCharToMultiByte(win32::CP_UTF8, 0, text.data(), length, nullptr,
                                                  0, nullptr, nullptr);
    if (needed <= 0) throw std::runtime_error("UTF-8 conversion failed");
    std::string bytes(static_cast<std::size_t>(needed), '\0');
    win32::WideCharToMultiByte(win32::CP_UTF8, 0, text.data(), length, bytes.data(), needed,
                               nullptr, nullptr);
    return bytes;
}

}  // namespace kovi
