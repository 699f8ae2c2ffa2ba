// Rename on POSIX: rename(2), and with MOVEFILE_WRITE_THROUGH an fsync of the
// directory that holds the new name, so that the new name is on disk before
// the call returns.
//
// Sharing: our writers hold their files with an exclusive flock (share mode
// 0), our readers with a shared one. As DeleteFileW does, the move takes its
// locks before it changes anything and keeps them across the rename, so that
// a file a writer holds cannot be moved (ERROR_SHARING_VIOLATION) and a new
// name that any of our handles holds cannot be replaced (ERROR_ACCESS_DENIED),
// which is what Windows answers. Other programs are not held off: flock is
// advisory.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/posix_api.h"

namespace posix {
namespace {

bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// The directory that holds the last component of path ("." for a bare name).
std::string directoryOf(const std::string& path) {
    std::string::size_type end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;  // a directory's trailing slashes
    const std::string::size_type slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
    if (slash == std::string::npos) return ".";
    std::string::size_type directoryEnd = slash;
    while (directoryEnd > 0 && path[directoryEnd - 1] == '/') --directoryEnd;
    return directoryEnd == 0 ? std::string("/") : path.substr(0, directoryEnd);
}

// A flock on a regular file, held until the object goes.
class FileLock {
public:
    FileLock() = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }

    // False when another descriptor holds a lock that conflicts with
    // `operation` (LOCK_SH or LOCK_EX). Anything but a regular file, a file
    // reached through a symbolic link, or one we may not open for reading is
    // none of our handles' files and needs no lock.
    bool take(const std::string& path, int operation) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return true;
        descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (descriptor_ < 0) return true;
        return ::flock(descriptor_, operation | LOCK_NB) == 0 || errno != EWOULDBLOCK;
    }

private:
    int descriptor_ = -1;
};

bool sameFile(const std::string& first, const std::string& second) {
    struct stat a {};
    struct stat b {};
    return ::lstat(first.c_str(), &a) == 0 && ::lstat(second.c_str(), &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The Win32 error MoveFileExW gives where rename failed with errnoValue.
DWORD moveError(int errnoValue, const std::string& from) {
    switch (errnoValue) {
        case EEXIST:
            // MoveFileExW without MOVEFILE_REPLACE_EXISTING onto an existing name.
            return ERROR_ALREADY_EXISTS;
        case ENOENT:
            // Windows tells a missing file (2) from a missing directory (3);
            // rename says ENOENT for both, and for either name.
            if (!exists(from)) return win32ErrorFromPathErrno(ENOENT, from);
            return ERROR_PATH_NOT_FOUND;  // the new name's directory is missing
        default:
            return win32ErrorFromErrno(errnoValue);
    }
}

// rename(2) that fails with EEXIST instead of replacing an existing new name.
int renameNoReplace(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
#else
    // Without an atomic form the check and the rename are two steps.
    if (exists(to)) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(from.c_str(), to.c_str());
#endif
}

// fsync of the directory, so that the entries it holds are on disk. Sets the
// last error and answers false on failure.
bool flushDirectory(const std::string& directory) {
    const int descriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        setLastErrorFromErrno();
        return false;
    }
    const bool flushed = ::fsync(descriptor) == 0;
    if (!flushed) setLastErrorFromErrno();
    ::close(descriptor);  // read-only: nothing of the flush depends on it
    return flushed;
}

}  // namespace

BOOL PosixApi::MoveFileExW(const WCHAR* existingFileName, const WCHAR* newFileName,
                           DWORD flags) {
    // The flags the program uses; the others (copying across volumes, moves
    // at reboot, ...) have no meaning here.
    constexpr DWORD kKnownFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (existingFileName == nullptr || newFileName == nullptr || (flags & ~kKnownFlags) != 0) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string from = nativePath(existingFileName);
    const std::string to = nativePath(newFileName);

    FileLock source;
    if (!source.take(from, LOCK_SH)) {
        setLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    FileLock target;
    if ((flags & MOVEFILE_REPLACE_EXISTING) != 0 && !sameFile(from, to) &&
        !target.take(to, LOCK_EX)) {
        setLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }

    const int renamed = (flags & MOVEFILE_REPLACE_EXISTING) != 0
                            ? ::rename(from.c_str(), to.c_str())
                            : renameNoReplace(from, to);
    if (renamed != 0) {
        setLastError(moveError(errno, from));
        return FALSE;
    }
    // The rename has happened; a failed flush still answers failure, because
    // the caller asked for a rename that is on disk when the call returns.
    if ((flags & MOVEFILE_WRITE_THROUGH) != 0 && !flushDirectory(directoryOf(to))) {
        return FALSE;
    }
    return TRUE;
}

}  // namespace posix
