// UTF-16 to UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace kovi {

// The UTF-8 form of the text. Lenient: an unpaired surrogate becomes U+FFFD
// (EF BF BD) rather than a failure. Raises "UTF-8 conversion failed" when the
// platform cannot convert the text at all.
std::string toUtf8(std::u16string_view text);

}  // namespace kovi
