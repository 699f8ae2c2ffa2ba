// Recursive directory creation, with the error code of the platform's own directory call.
#pragma once

#include <filesystem>
#include <system_error>

namespace platform {

// Creates the directory and every missing parent with the standard library's recursive
// creation; an existing directory is no failure. Returns the error of a failed creation:
// on POSIX the standard library's own (errno values); on Windows the Win32 code of the
// directory call that failed, in std::system_category(), because our toolchain's library
// reports C runtime codes there that can name a false cause (a drive that does not exist
// reads as "File name too long").
std::error_code createDirectories(const std::filesystem::path& path);

}  // namespace platform
