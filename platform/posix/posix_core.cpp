// The POSIX layer's shared pieces: the last error, the errno mapping, the
// handle table, text conversion, the environment, the clock and identity (the
// helper's own process id and file name).
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/native_text.h"
#include "platform/posix/posix_api.h"

namespace posix {
namespace {

thread_local DWORD currentLastError = ERROR_SUCCESS;

std::map<std::uintptr_t, std::unique_ptr<HandleObject>>& handleTable() {
    static std::map<std::uintptr_t, std::unique_ptr<HandleObject>> table;
    return table;
}

// Handle values start above the small numbers so that a stray file
// descriptor or a null handle is never mistaken for one of ours.
std::uintptr_t nextHandleValue = 0x1000;

std::u16string_view terminated(const WCHAR* text) {
    return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

}  // namespace

void setLastError(DWORD code) { currentLastError = code; }
DWORD lastError() { return currentLastError; }

DWORD win32ErrorFromErrno(int errnoValue) {
    switch (errnoValue) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS: return ERROR_ACCESS_DENIED;
        case ETXTBSY: return ERROR_SHARING_VIOLATION;  // a running program, as Windows holds it
        case EEXIST: return ERROR_FILE_EXISTS;
        case EWOULDBLOCK: return ERROR_SHARING_VIOLATION;
        case ENOSPC:
#ifdef EDQUOT
        case EDQUOT:
#endif
            return ERROR_DISK_FULL;
        case EFBIG: return ERROR_FILE_TOO_LARGE;  // past the file size limit (SIGXFSZ ignored)
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EBADF: return ERROR_INVALID_HANDLE;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
        case EXDEV: return ERROR_NOT_SAME_DEVICE;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case EBUSY: return ERROR_BUSY;
        case EPIPE: return ERROR_BROKEN_PIPE;
        case ENOEXEC: return ERROR_BAD_FORMAT;
        case EIO: return ERROR_GEN_FAILURE;
        default: return ERROR_GEN_FAILURE;
    }
}

DWORD setLastErrorFromErrno() {
    const DWORD code = win32ErrorFromErrno(errno);
    setLastError(code);
    return code;
}

DWORD setLastErrorFromForkErrno() {
    if (errno != EAGAIN) return setLastErrorFromErrno();
    setLastError(ERROR_NO_SYSTEM_RESOURCES);
    return ERROR_NO_SYSTEM_RESOURCES;
}

DWORD win32ErrorFromPathErrno(int errnoValue, const std::string& path) {
    if (errnoValue != ENOENT) return win32ErrorFromErrno(errnoValue);
    // The name is missing (2) when the directory that should hold it exists;
    // otherwise a directory on the way is missing (3), as for an empty name.
    const std::string::size_type end = path.find_last_not_of('/');
    if (end == std::string::npos) return ERROR_PATH_NOT_FOUND;
    const std::string::size_type slash = path.rfind('/', end);
    const std::string parent =
        slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
    struct stat status{};
    if (::stat(parent.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return ERROR_PATH_NOT_FOUND;
    }
    return ERROR_FILE_NOT_FOUND;
}

DWORD setLastErrorFromPathErrno(const std::string& path) {
    const DWORD code = win32ErrorFromPathErrno(errno, path);
    setLastError(code);
    return code;
}

std::string nativePath(const WCHAR* path) { return platform::wideToBytes(terminated(path)); }

std::string directoryOf(const std::string& path) {
    std::string::size_type end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;  // a directory's trailing slashes
    const std::string::size_type slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
    if (slash == std::string::npos) return ".";
    std::string::size_type directoryEnd = slash;
    while (directoryEnd > 0 && path[directoryEnd - 1] == '/') --directoryEnd;
    return directoryEnd == 0 ? std::string("/") : path.substr(0, directoryEnd);
}

Descriptor::~Descriptor() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

int openDirectoryOf(const std::string& path) {
    int descriptor;
    do {
        descriptor = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

HANDLE registerHandle(std::unique_ptr<HandleObject> object) {
    const std::uintptr_t value = nextHandleValue;
    nextHandleValue += 4;
    handleTable()[value] = std::move(object);
    return reinterpret_cast<HANDLE>(value);
}

HandleObject* lookupHandle(HANDLE handle) {
    auto& table = handleTable();
    const auto found = table.find(reinterpret_cast<std::uintptr_t>(handle));
    return found == table.end() ? nullptr : found->second.get();
}

bool closeHandle(HANDLE handle) {
    auto& table = handleTable();
    const auto found = table.find(reinterpret_cast<std::uintptr_t>(handle));
    if (found == table.end()) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    std::unique_ptr<HandleObject> object = std::move(found->second);
    table.erase(found);
    return object->close();
}

DWORD PosixApi::GetLastError() { return lastError(); }
void PosixApi::SetLastError(DWORD code) { setLastError(code); }

BOOL PosixApi::CloseHandle(HANDLE object) { return closeHandle(object) ? TRUE : FALSE; }

int PosixApi::WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wideText,
                                  int wideLength, char* multiByteText, int multiByteSize,
                                  const char* defaultChar, BOOL* usedDefaultChar) {
    // Only UTF-8 is supported, as the only code page the program uses. For
    // UTF-8, Windows refuses a default character and its flag.
    // A length below -1, or an output size without an output buffer, is
    // refused as Windows refuses it.
    if (codePage != CP_UTF8 || defaultChar != nullptr || usedDefaultChar != nullptr ||
        wideText == nullptr || wideLength == 0 || wideLength < -1 || multiByteSize < 0 ||
        (multiByteSize > 0 && multiByteText == nullptr) || (flags & ~WC_ERR_INVALID_CHARS) != 0) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::size_t length = wideLength < 0 ? std::char_traits<char16_t>::length(wideText) + 1
                                              : static_cast<std::size_t>(wideLength);
    // The exact inverse of the argument and environment decoding: the code
    // units that stand for stray bytes give those bytes back, so that text
    // this layer made from bytes becomes those bytes again. Every other
    // unpaired surrogate is not well formed: refused by the strict
    // conversion, U+FFFD otherwise, as on Windows.
    const std::u16string_view text(wideText, length);
    if ((flags & WC_ERR_INVALID_CHARS) != 0 && !platform::standsForBytes(text)) {
        setLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    const std::string out = platform::wideToBytes(text);
    if (out.size() > static_cast<std::size_t>(INT32_MAX)) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const int needed = static_cast<int>(out.size());
    if (multiByteSize == 0) return needed;
    if (multiByteSize < needed) {
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    out.copy(multiByteText, out.size());
    return needed;
}

DWORD PosixApi::GetEnvironmentVariableW(const WCHAR* name, WCHAR* buffer, DWORD size) {
    const char* value = std::getenv(nativePath(name).c_str());
    if (value == nullptr) {
        setLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    const std::u16string wide = platform::bytesToWide(value);
    if (wide.size() >= size || buffer == nullptr) {
        // Too small: the size needed, terminating NUL included.
        return static_cast<DWORD>(wide.size() + 1);
    }
    wide.copy(buffer, wide.size());
    buffer[wide.size()] = u'\0';
    return static_cast<DWORD>(wide.size());
}

BOOL PosixApi::SetEnvironmentVariableW(const WCHAR* name, const WCHAR* value) {
    const std::string nativeName = nativePath(name);
    const int result = value == nullptr
                           ? ::unsetenv(nativeName.c_str())
                           : ::setenv(nativeName.c_str(), nativePath(value).c_str(), 1);
    if (result != 0) {
        setLastErrorFromErrno();
        return FALSE;
    }
    return TRUE;
}

HANDLE PosixApi::GetCurrentProcess() { return CURRENT_PROCESS_HANDLE; }

void PosixApi::ExitProcess(UINT exitCode) { ::_exit(static_cast<int>(exitCode & 0xFF)); }

void pauseBriefly() {
    const timespec pause{0, 1000000};  // 1 ms
    ::nanosleep(&pause, nullptr);
}

ULONGLONG PosixApi::GetTickCount64() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<ULONGLONG>(now.tv_sec) * 1000u +
           static_cast<ULONGLONG>(now.tv_nsec) / 1000000u;
}

DWORD PosixApi::GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

DWORD PosixApi::GetModuleFileNameW(HMODULE module, WCHAR* fileName, DWORD size) {
    if (module != nullptr) {
        setLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    std::string bytes(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", bytes.data(), bytes.size());
        if (length < 0) {
            setLastErrorFromErrno();
            return 0;
        }
        if (static_cast<std::size_t>(length) < bytes.size()) {
            bytes.resize(static_cast<std::size_t>(length));
            break;
        }
        bytes.resize(bytes.size() * 2);
    }
    const std::u16string path = platform::bytesToWide(bytes);
    if (size == 0) {
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() >= size) {
        // Cut to the buffer, terminating NUL included, as Windows does.
        path.copy(fileName, size - 1);
        fileName[size - 1] = u'\0';
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    path.copy(fileName, path.size());
    fileName[path.size()] = u'\0';
    return static_cast<DWORD>(path.size());
}

}  // namespace posix

namespace win32 {

Api& systemApi() {
    static posix::PosixApi instance;
    return instance;
}

}  // namespace win32
