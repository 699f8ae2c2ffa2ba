#include "win/utf8.h"

#include <limits>
#include <stdexcept>

#include "platform/win32.h"

namespace kovi {
namespace {

int lengthOf(std::u16string_view text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::runtime_error("UTF-8 conversion failed");
    }
    return static_cast<int>(text.size());
}

// The sizing call: the bytes the UTF-8 form takes, or 0 for text that the
// strict conversion refuses (ERROR_NO_UNICODE_TRANSLATION, which only a
// strict conversion answers). Raises for every other failure.
int sizeOf(std::u16string_view text, win32::DWORD flags) {
    const int needed = win32::WideCharToMultiByte(win32::CP_UTF8, flags, text.data(),
                                                  lengthOf(text), nullptr, 0, nullptr, nullptr);
    if (needed > 0) return needed;
    if (flags != 0 && win32::GetLastError() == win32::ERROR_NO_UNICODE_TRANSLATION) return 0;
    throw std::runtime_error("UTF-8 conversion failed");
}

// The conversion with the flags; none for text the strict conversion refuses.
std::optional<std::string> convert(std::u16string_view text, win32::DWORD flags) {
    if (text.empty()) return std::string();
    const int length = lengthOf(text);
    const int needed = sizeOf(text, flags);
    if (needed == 0) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(needed), '\0');
    win32::WideCharToMultiByte(win32::CP_UTF8, flags, text.data(), length, bytes.data(), needed,
                               nullptr, nullptr);
    return bytes;
}

}  // namespace

std::string toUtf8(std::u16string_view text) { return *convert(text, 0); }

std::optional<std::string> toUtf8Strict(std::u16string_view text) {
    return convert(text, win32::WC_ERR_INVALID_CHARS);
}

bool isWellFormedUtf16(std::u16string_view text) {
    return text.empty() || sizeOf(text, win32::WC_ERR_INVALID_CHARS) != 0;
}

}  // namespace kovi
