// The form of a path operand that the file calls are given, so that paths
// longer than the classic limits work without the system's long-path switch.
#pragma once

#include <string>

namespace kovi {

// What the path names for the call that gets it: the classic limits differ.
enum class PathUse {
    File,          // opened, deleted or renamed: at most MAX_PATH - 1 characters
    NewDirectory,  // made by CreateDirectoryW: at most 247 characters
};

// The path's full form (GetFullPathNameW, for a relative path too) in its
// extended-length form ("\\?\C:\...", "\\?\UNC\server\share\...") when the
// full form is longer than the classic limit of its use; otherwise the path
// as given, since the system resolves it to the same full form. A path that
// is already in the "\\?\" or "\\.\" namespace, or whose full form cannot be
// had, is left as given. An absolute path within the limit is not looked up:
// its full form is never longer.
std::u16string longPathForm(const std::u16string& path, PathUse use);

// The path for the program's file calls: longPathForm on Windows; the path as
// given on the host, whose file systems know no such limit.
std::u16string pathForCalls(const std::u16string& path, PathUse use);

}  // namespace kovi
