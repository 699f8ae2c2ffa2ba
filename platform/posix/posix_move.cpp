// Rename on POSIX: rename(2), and with MOVEFILE_WRITE_THROUGH an fsync of the
// directory that holds the new name, so that the new name is on disk before
// the call returns. The directory is opened before the rename: a move that
// fails has renamed nothing.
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

// A flock on a regular file, held until the object goes.
class FileLock {
public:
    FileLock() = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }

    enum class Result { Held, Conflict, Failed };

    // Conflict when another descriptor holds a lock that conflicts with
    // `operation` (LOCK_SH or LOCK_EX). Anything but a regular file, a file
    // reached through a symbolic link, or one we may not open for reading is
    // none of our handles' files and needs no lock. Failed, with the last
    // error set, when no descriptor is left to find out with.
    Result take(const std::string& path, int operation) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return Result::Held;
        descriptor_ =
            ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (descriptor_ < 0) {
            if (errno != EMFILE && errno != ENFILE) return Result::Held;
            setLastErrorFromErrno();
            return Result::Failed;
        }
        return ::flock(descriptor_, operation | LOCK_NB) == 0 || errno != EWOULDBLOCK
                   ? Result::Held
                   : Result::Conflict;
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

    // Everything the move needs is had before it renames, so that a move
    // that fails has renamed nothing: the directory that will hold the new
    // name, for its fsync, and the locks.
    const Descriptor directory((flags & MOVEFILE_WRITE_THROUGH) != 0 ? openDirectoryOf(to) : -1);
    if ((flags & MOVEFILE_WRITE_THROUGH) != 0 && directory.get() < 0) {
        // A missing directory is answered as rename would answer it.
        setLastError(errno == ENOENT || errno == ENOTDIR ? moveError(ENOENT, from)
                                                         : win32ErrorFromErrno(errno));
        return FALSE;
    }
    FileLock source;
    switch (source.take(from, LOCK_SH)) {
        case FileLock::Result::Held: break;
        case FileLock::Result::Conflict: setLastError(ERROR_SHARING_VIOLATION); return FALSE;
        case FileLock::Result::Failed: return FALSE;
    }
    FileLock target;
    if ((flags & MOVEFILE_REPLACE_EXISTING) != 0 && !sameFile(from, to)) {
        switch (target.take(to, LOCK_EX)) {
            case FileLock::Result::Held: break;
            case FileLock::Result::Conflict: setLastError(ERROR_ACCESS_DENIED); return FALSE;
            case FileLock::Result::Failed: return FALSE;
        }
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
    if (directory.get() >= 0 && ::fsync(directory.get()) != 0) {
        setLastErrorFromErrno();
        return FALSE;
    }
    return TRUE;
}

}  // namespace posix
