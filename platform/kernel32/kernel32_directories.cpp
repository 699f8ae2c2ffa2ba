#include "platform/directories.h"

#include <windows.h>

#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

bool isDirectory(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Makes the directories that the recursive creation could not, one CreateDirectoryW at a
// time: from the deepest ancestor that exists (or the root, which is never created) down
// to the path itself. Returns the Win32 code of the first call that fails, or no error
// once every directory exists. A path that exists as something other than a directory
// gives the code of creating the path itself (ERROR_ALREADY_EXISTS).
std::error_code win32Creation(const fs::path& path) {
    std::vector<fs::path> missing;
    for (fs::path at = path; !at.empty() && at.has_relative_path(); at = at.parent_path()) {
        if (::GetFileAttributesW(at.c_str()) != INVALID_FILE_ATTRIBUTES) break;
        missing.push_back(at);
    }
    if (missing.empty()) missing.push_back(path);
    for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
        if (::CreateDirectoryW(at->c_str(), nullptr)) continue;
        DWORD error = ::GetLastError();
        // The same directory named twice ("a\b" and "a\b\"), or made meanwhile.
        if (error == ERROR_ALREADY_EXISTS && isDirectory(*at)) continue;
        // The directory made is the last component, which cannot be "not found": what is
        // missing is the way to it, which Windows reports as ERROR_PATH_NOT_FOUND. Wine
        // answers ERROR_FILE_NOT_FOUND for a directory on a drive that does not exist.
        if (error == ERROR_FILE_NOT_FOUND) error = ERROR_PATH_NOT_FOUND;
        return std::error_code(static_cast<int>(error), std::system_category());
    }
    return {};
}

}  // namespace

std::error_code createDirectories(const fs::path& path) {
    std::error_code code;
    fs::create_directories(path, code);
    if (!code) return code;
    return win32Creation(path);
}

}  // namespace platform
