// Path queries on POSIX: a path's attributes and its full form.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/native_text.h"
#include "platform/posix/posix_api.h"

namespace posix {

DWORD PosixApi::GetFileAttributesW(const WCHAR* fileName) {
    if (fileName == nullptr) {
        setLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    const std::string path = nativePath(fileName);
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        setLastErrorFromPathErrno(path);
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISDIR(status.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    // Read-only: nobody may write it.
    if ((status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return FILE_ATTRIBUTE_READONLY;
    return FILE_ATTRIBUTE_NORMAL;
}

// A relative name is joined to the current directory; nothing is resolved
// ("." and ".." stay, as do symbolic links), since a lexical ".." is not the
// parent a POSIX file system finds through a link.
DWORD PosixApi::GetFullPathNameW(const WCHAR* fileName, DWORD bufferLength, WCHAR* buffer,
                                 WCHAR** filePart) {
    if (fileName == nullptr || *fileName == u'\0') {
        setLastError(ERROR_INVALID_NAME);
        return 0;
    }
    std::string full = nativePath(fileName);
    if (full.front() != '/') {
        std::string directory(256, '\0');
        while (::getcwd(directory.data(), directory.size()) == nullptr) {
            if (errno != ERANGE) {
                setLastErrorFromErrno();
                return 0;
            }
            directory.resize(directory.size() * 2);
        }
        directory.resize(directory.find('\0'));
        if (directory.back() != '/') directory += '/';
        full = directory + full;
    }
    const std::u16string wide = platform::bytesToWide(full);
    if (buffer == nullptr || wide.size() >= bufferLength) {
        return static_cast<DWORD>(wide.size() + 1);
    }
    wide.copy(buffer, wide.size());
    buffer[wide.size()] = u'\0';
    if (filePart != nullptr) {
        const std::size_t slash = wide.find_last_of(u'/');
        *filePart = slash + 1 < wide.size() ? buffer + slash + 1 : nullptr;
    }
    return static_cast<DWORD>(wide.size());
}

}  // namespace posix
