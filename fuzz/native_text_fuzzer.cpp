// The POSIX layer's conversion of byte strings (arguments, environment values,
// file names) to UTF-16 and back is lossless for every byte string, and its
// UTF-8 encoding of well-formed UTF-16 decodes back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/native_text.h"

namespace {

using fuzzcheck::check;

bool wellFormed(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::u16string wide = platform::bytesToWide(bytes);
    check(wide.size() <= bytes.size(), "no byte gives more than one code unit");
    check(platform::wideToBytes(wide) == bytes, "bytes -> UTF-16 -> bytes gives the bytes back");
    check(platform::standsForBytes(wide), "the text of any bytes stands for bytes");

    // The same input read as UTF-16 code units (little endian).
    std::u16string units;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        units += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    }
    const std::string encoded = platform::wideToBytes(units);
    if (wellFormed(units)) {
        check(platform::bytesToWide(encoded) == units,
              "UTF-16 -> UTF-8 -> UTF-16 gives the text back");
    }
    if (platform::standsForBytes(units)) {
        check(platform::bytesToWide(encoded) == units,
              "text that stands for bytes is the decoding of its bytes");
    }
    check(platform::wideToBytes(platform::bytesToWide(encoded)) == encoded,
          "the encoding of any UTF-16 text survives the byte round trip");
    return 0;
}
