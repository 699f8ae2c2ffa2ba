#include "win/long_path.h"

#include <string_view>

#include "platform/win32.h"

namespace kovi {
namespace {

// "By default, the name is limited to MAX_PATH characters. To extend this
// limit to 32,767 wide characters, prepend "\\?\" to the path" (CreateFileW,
// DeleteFileW, MoveFileExW); CreateDirectoryW has "a default string size
// limit for paths of 248 characters", its terminating NUL included. The
// manifest's longPathAware setting lifts both only where the system's
// LongPathsEnabled policy is on.
std::size_t classicLimit(PathUse use) {
    return use == PathUse::File ? win32::MAX_PATH - 1 : 247;
}

bool startsWith(std::u16string_view text, std::u16string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool isSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// "C:\..." or "\\server\share\...": GetFullPathNameW can only shorten it.
bool isAbsolute(std::u16string_view path) {
    const bool drive = path.size() >= 3 && path[1] == u':' && isSeparator(path[2]);
    const bool unc = path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]);
    return drive || unc;
}

}  // namespace

std::u16string longPathForm(const std::u16string& path, PathUse use) {
    if (path.empty() || startsWith(path, u"\\\\?\\") || startsWith(path, u"\\\\.\\")) return path;
    const std::size_t limit = classicLimit(use);
    if (isAbsolute(path) && path.size() <= limit) return path;

    const win32::DWORD needed = win32::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return path;
    std::u16string full(needed, u'\0');
    const win32::DWORD length =
        win32::GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) return path;  // failed, or the directory changed
    full.resize(length);
    if (full.size() <= limit || startsWith(full, u"\\\\?\\") || startsWith(full, u"\\\\.\\")) {
        return path;
    }
    // "Use the "\\?\" prefix with paths for local storage devices and the
    // "\\?\UNC\" prefix with paths having the Universal Naming Convention".
    if (startsWith(full, u"\\\\")) return u"\\\\?\\UNC\\" + full.substr(2);
    return u"\\\\?\\" + full;
}

std::u16string pathForCalls(const std::u16string& path, [[maybe_unused]] PathUse use) {
#ifdef _WIN32
    return longPathForm(path, use);
#else
    return path;
#endif
}

}  // namespace kovi
