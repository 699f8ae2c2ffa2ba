// The two whole-file operations every file of the program passes through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32.h"

namespace kovi {

// Files larger than this are refused by readFileBounded.
inline constexpr std::uint64_t kReadLimit = 1048576;

// Writes the whole content with write-through in one WriteFile call (also
// when it is empty), flushes and closes, checking every step. The disposition
// is win32::CREATE_NEW or win32::CREATE_ALWAYS. The file is held without
// sharing while open. Raises the failure text of the step that failed. When
// `opened` is given, it tells a caller that catches the failure whether the
// open had succeeded (with CREATE_NEW: whether the file is one this call made).
void writeFileThrough(const std::u16string& path, std::string_view content,
                      win32::DWORD creationDisposition, bool* opened = nullptr);

// Reads a whole file of at most kReadLimit bytes in one ReadFile call.
// Raises the failure text of the step that failed.
std::string readFileBounded(const std::u16string& path);

}  // namespace kovi
