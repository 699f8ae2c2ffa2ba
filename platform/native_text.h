// Conversions between the program's UTF-16 text and the platform's own text,
// used only at the edges: the argument vector, and paths handed to the
// standard library's filesystem facility.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// A path for the standard library's filesystem facility naming exactly the
// file that the same UTF-16 text names at the seam's file calls.
std::filesystem::path toFilesystemPath(std::u16string_view text);

// The inverse of toFilesystemPath: the UTF-16 text that names the same file.
std::u16string fromFilesystemPath(const std::filesystem::path& path);

#ifndef _WIN32
// POSIX only: byte strings (arguments, environment values, file names) and
// UTF-16 text in both directions, losslessly for every byte string.
//
// Well-formed UTF-8 is decoded as usual. Every byte that is not part of a
// well-formed UTF-8 sequence becomes the lone low surrogate U+DC80 + (byte -
// 0x80) (bytes below 0x80 are always well formed), so that encoding gives the
// original bytes back. Encoding writes UTF-8 for everything else; a lone
// surrogate that does not stand for a byte (a high surrogate, or a low one
// below U+DC80) is written as U+FFFD.
std::u16string bytesToWide(std::string_view bytes);
std::string wideToBytes(std::u16string_view text);

// True when the text is what bytesToWide gives for some byte string (then
// for wideToBytes of the text): every well-formed text, and text whose
// unpaired surrogates stand for stray bytes. False when an unpaired surrogate
// stands for nothing, or when the bytes that some stand for would decode to
// other text.
bool standsForBytes(std::u16string_view text);

// Appends the UTF-8 form of one Unicode scalar value.
void appendUtf8(std::string& out, char32_t scalar);
#endif

}  // namespace platform
