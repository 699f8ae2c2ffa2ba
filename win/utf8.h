// UTF-16 to UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kovi {

// The UTF-8 form of the text. Lenient: an unpaired surrogate becomes U+FFFD
// (EF BF BD) rather than a failure. Raises "UTF-8 conversion failed" when the
// platform cannot convert the text at all.
std::string toUtf8(std::u16string_view text);

// The UTF-8 form of the text, converted strictly (WC_ERR_INVALID_CHARS): none
// when the text is not well-formed UTF-16, which the platform answers with
// ERROR_NO_UNICODE_TRANSLATION. Raises "UTF-8 conversion failed" when the
// platform cannot convert the text for any other reason.
std::optional<std::string> toUtf8Strict(std::u16string_view text);

// Whether toUtf8Strict converts the text, asked with its sizing call alone.
bool isWellFormedUtf16(std::u16string_view text);

}  // namespace kovi
