// Files on POSIX: CreateFileW, WriteFile, FlushFileBuffers, ReadFile,
// GetFileSizeEx, GetFileType and DeleteFileW with the Win32 meaning the
// program relies on.
//
// - Dispositions: CREATE_NEW, CREATE_ALWAYS and OPEN_EXISTING.
// - Write-through: FILE_FLAG_WRITE_THROUGH opens the descriptor with O_DSYNC,
//   so every write reaches the disk before it returns; FlushFileBuffers is
//   fsync. For a file that CreateFileW created, the flush also fsyncs the
//   directory that holds the new name (opened before the file is created),
//   so that the name survives a power cut as the content does.
// - A name to be created that ends in a separator is refused with
//   ERROR_INVALID_NAME, as Windows refuses it.
// - Sharing: share mode 0 holds the file with an exclusive non-blocking flock,
//   share mode 7 (read, write and delete) with a shared one. Every open and
//   delete of this program takes its lock before it changes anything, so a
//   second writer, or a reader while a writer holds the file, fails with
//   ERROR_SHARING_VIOLATION and leaves the file as it was. Other programs are
//   not held off: flock is advisory.
// - Every descriptor is opened with O_CLOEXEC: children never inherit our
//   files (nor, with them, our locks).
// - Only regular files are files here. CreateFileW refuses a FIFO, socket or
//   device at the path with ERROR_ACCESS_DENIED, as Windows answers for a
//   directory, before it opens anything there; it opens with O_NONBLOCK and
//   O_NOCTTY, so that one that takes the place of a file meanwhile can neither
//   block the open nor become our controlling terminal, and refuses anything
//   that is not a regular file once it is open. DeleteFileW removes regular files and symbolic links
//   only; a FIFO, socket or device is refused the same way and left alone.
#include <cerrno>
#include <optional>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/posix_api.h"

namespace posix {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kKnownAttributes = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH;

class FileObject final : public HandleObject {
public:
    // `directory`: for a file this open created, a descriptor of the
    // directory that holds its name (the object owns it), else -1.
    FileObject(int descriptor, bool readable, bool writable, int directory)
        : descriptor_(descriptor), readable_(readable), writable_(writable), directory_(directory) {}
    ~FileObject() override {
        if (descriptor_ >= 0) ::close(descriptor_);
        releaseDirectory();
    }
    FileObject(const FileObject&) = delete;
    FileObject& operator=(const FileObject&) = delete;

    int descriptor() const { return descriptor_; }
    bool readable() const { return readable_; }
    bool writable() const { return writable_; }

    // The new name's directory entry, made durable by the first flush that
    // gets that far; -1 once it is or for a file that existed.
    int directory() const { return directory_; }
    void releaseDirectory() {
        if (directory_ >= 0) ::close(directory_);  // read-only: nothing depends on it
        directory_ = -1;
    }

    bool close() override {
        releaseDirectory();
        const int descriptor = descriptor_;
        descriptor_ = -1;
        // The descriptor is released even when close reports an error (for
        // instance a write-back failure), so it is never closed twice.
        if (::close(descriptor) != 0) {
            setLastErrorFromErrno();
            return false;
        }
        return true;
    }

private:
    int descriptor_;
    bool readable_;
    bool writable_;
    int directory_;
};

// Fails the call: sets the last error and answers INVALID_HANDLE_VALUE.
HANDLE failOpen(DWORD code) {
    setLastError(code);
    return INVALID_HANDLE_VALUE;
}

// Closes a descriptor that never became a handle, keeping the last error.
void discard(int descriptor) { ::close(descriptor); }

// Whether the path names a FIFO, socket or device. Such a file is refused
// before it is opened at all, since opening one is an act of its own: it lets
// a process that waits in its open at the other end of a FIFO go on, and a
// device does what that device does on an open (a watchdog starts counting, a
// serial line raises its control lines). The type is checked again on the
// descriptor, for a file that changes in between.
bool namesSpecialFile(const std::string& path) {
    struct stat status{};
    return ::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) &&
           !S_ISDIR(status.st_mode);
}

// Where a symbolic link, or a chain of them, ends: the path at which a create
// through the link makes its file. A path that is no link ends at itself.
std::string linkEnd(std::string path) {
    for (int hop = 0; hop < 40; ++hop) {  // as many links as the kernel follows
        char target[4096];
        const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
        if (length <= 0 || static_cast<std::size_t>(length) == sizeof target) break;
        const std::string link(target, static_cast<std::size_t>(length));
        path = link.front() == '/' ? link : directoryOf(path) + "/" + link;
    }
    return path;
}

int openDescriptor(const std::string& path, int flags) {
    int descriptor;
    do {
        descriptor = ::open(path.c_str(), flags, 0666);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

}  // namespace

HANDLE PosixApi::CreateFileW(const WCHAR* fileName, DWORD desiredAccess, DWORD shareMode,
                             void* securityAttributes, DWORD creationDisposition,
                             DWORD flagsAndAttributes, HANDLE templateFile) {
    // Only what the program uses is implemented; the rest is refused rather
    // than given a meaning Windows would not give it.
    const bool readable = (desiredAccess & GENERIC_READ) != 0;
    const bool writable = (desiredAccess & GENERIC_WRITE) != 0;
    if ((!readable && !writable) || (desiredAccess & ~(GENERIC_READ | GENERIC_WRITE)) != 0 ||
        (shareMode != 0 && shareMode != kShareAll) || securityAttributes != nullptr ||
        templateFile != nullptr || (flagsAndAttributes & ~kKnownAttributes) != 0) {
        return failOpen(ERROR_NOT_SUPPORTED);
    }
    if (creationDisposition != CREATE_NEW && creationDisposition != CREATE_ALWAYS &&
        creationDisposition != OPEN_EXISTING) {
        // OPEN_ALWAYS (4) and TRUNCATE_EXISTING (5) exist on Windows but are
        // not used here; anything else is not a disposition at all.
        return failOpen(creationDisposition == 4 || creationDisposition == 5
                            ? ERROR_NOT_SUPPORTED
                            : ERROR_INVALID_PARAMETER);
    }
    if (fileName == nullptr) return failOpen(ERROR_INVALID_PARAMETER);
    const std::string path = nativePath(fileName);
    if (path.empty()) return failOpen(ERROR_PATH_NOT_FOUND);  // as Windows answers ""

    const bool mayCreate = creationDisposition == CREATE_NEW || creationDisposition == CREATE_ALWAYS;
    if (mayCreate && path.back() == '/') {
        // A name to be created that ends in a separator is no file name
        // (ERROR_INVALID_NAME, as Windows answers), unless a directory is
        // there (refused below) or a directory on the way is missing.
        struct stat status{};
        if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            return failOpen(win32ErrorFromPathErrno(ENOENT, path) == ERROR_PATH_NOT_FOUND
                                ? ERROR_PATH_NOT_FOUND
                                : ERROR_INVALID_NAME);
        }
    }

    // A created file's name is durable once its directory is flushed too.
    // The directory is opened before the file is created, so that a create
    // that cannot have it creates nothing; it is kept only when the open
    // created the file.
    Descriptor directory(mayCreate ? openDirectoryOf(path) : -1);
    if (mayCreate && directory.get() < 0) {
        setLastErrorFromPathErrno(path);
        return INVALID_HANDLE_VALUE;
    }

    // O_NONBLOCK only for the open itself: it is cleared again below once the
    // descriptor is known to be a regular file.
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK |
                (readable && writable ? O_RDWR : writable ? O_WRONLY : O_RDONLY);
    if ((flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) != 0) flags |= O_DSYNC;

    // Never O_TRUNC: an existing file is truncated only once its lock is held,
    // so that an open that loses to another holder changes nothing.
    int descriptor = -1;
    bool existed = false;
    std::optional<Descriptor> linkDirectory;  // for a file made through a link
    switch (creationDisposition) {
        case CREATE_NEW:
            descriptor = openDescriptor(path, flags | O_CREAT | O_EXCL);
            break;
        case CREATE_ALWAYS:
            // Creating exclusively first tells whether the file existed, which
            // Windows reports as ERROR_ALREADY_EXISTS on success.
            descriptor = openDescriptor(path, flags | O_CREAT | O_EXCL);
            if (descriptor < 0 && errno == EEXIST) {
                if (namesSpecialFile(path)) return failOpen(ERROR_ACCESS_DENIED);
                descriptor = openDescriptor(path, flags);
                existed = descriptor >= 0;
                // Removed in the meantime, or a symbolic link to a missing
                // file: create it (through the link, as Windows follows it).
                // The new name is then made where the link ends, and that is
                // the directory to flush.
                if (descriptor < 0 && errno == ENOENT) {
                    linkDirectory.emplace(openDirectoryOf(linkEnd(path)));
                    if (linkDirectory->get() < 0) {
                        setLastErrorFromPathErrno(path);
                        return INVALID_HANDLE_VALUE;
                    }
                    descriptor = openDescriptor(path, flags | O_CREAT);
                }
            }
            break;
        default:  // OPEN_EXISTING
            if (namesSpecialFile(path)) return failOpen(ERROR_ACCESS_DENIED);
            descriptor = openDescriptor(path, flags);
            existed = true;
            break;
    }
    if (descriptor < 0) {
        // ENXIO: a socket, a FIFO opened for writing that has no reader, or
        // a device without its driver; none of them is a regular file.
        if (errno == ENXIO) return failOpen(ERROR_ACCESS_DENIED);
        setLastErrorFromPathErrno(path);
        return INVALID_HANDLE_VALUE;
    }

    struct stat status{};
    if (::fstat(descriptor, &status) != 0) {
        setLastErrorFromErrno();
        discard(descriptor);
        return INVALID_HANDLE_VALUE;
    }
    if (!S_ISREG(status.st_mode)) {
        // A directory opened for writing fails in open already (EISDIR);
        // opened for reading it succeeds on POSIX but not on Windows. A FIFO,
        // socket or device is no file of ours either.
        discard(descriptor);
        return failOpen(ERROR_ACCESS_DENIED);
    }
    const int statusFlags = ::fcntl(descriptor, F_GETFL);
    if (statusFlags < 0 || ::fcntl(descriptor, F_SETFL, statusFlags & ~O_NONBLOCK) != 0) {
        setLastErrorFromErrno();
        discard(descriptor);
        return INVALID_HANDLE_VALUE;
    }

    const int lock = shareMode == 0 ? LOCK_EX : LOCK_SH;
    int locked;
    do {
        locked = ::flock(descriptor, lock | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int error = errno;
        discard(descriptor);
        return failOpen(error == EWOULDBLOCK ? ERROR_SHARING_VIOLATION
                                             : win32ErrorFromErrno(error));
    }

    if (creationDisposition == CREATE_ALWAYS && existed && status.st_size != 0) {
        if (::ftruncate(descriptor, 0) != 0) {
            setLastErrorFromErrno();
            discard(descriptor);
            return INVALID_HANDLE_VALUE;
        }
    }

    const bool created = mayCreate && !existed;
    const int createdIn = !created ? -1
                          : linkDirectory ? linkDirectory->release()
                                          : directory.release();
    const HANDLE handle = registerHandle(
        std::make_unique<FileObject>(descriptor, readable, writable, createdIn));
    setLastError(creationDisposition == CREATE_ALWAYS && existed ? ERROR_ALREADY_EXISTS
                                                                 : ERROR_SUCCESS);
    return handle;
}

namespace {

enum class Direction { Read, Write };

// The file of a ReadFile or WriteFile call once its arguments are checked as
// Windows checks them, with the transferred count set to 0; null with the
// last error set otherwise.
FileObject* transferTarget(HANDLE file, const void* buffer, DWORD count, DWORD* transferred,
                           void* overlapped, Direction direction) {
    if (transferred != nullptr) *transferred = 0;
    if (overlapped != nullptr) {
        setLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    FileObject* object = lookupHandleAs<FileObject>(file);
    if (object == nullptr) {
        setLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (transferred == nullptr || (buffer == nullptr && count != 0)) {
        setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!(direction == Direction::Write ? object->writable() : object->readable())) {
        setLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return object;
}

}  // namespace

BOOL PosixApi::WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite,
                         DWORD* bytesWritten, void* overlapped) {
    FileObject* object =
        transferTarget(file, buffer, bytesToWrite, bytesWritten, overlapped, Direction::Write);
    if (object == nullptr) return FALSE;
    // Windows writes a file's whole request or fails; POSIX may write less in
    // one call, so the rest is written in further calls.
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    DWORD done = 0;
    while (done < bytesToWrite) {
        const ssize_t count = ::write(object->descriptor(), bytes + done, bytesToWrite - done);
        if (count < 0) {
            if (errno == EINTR) continue;
            setLastErrorFromErrno();
            *bytesWritten = done;
            return FALSE;
        }
        if (count == 0) break;  // no progress: answered as the short write it is
        done += static_cast<DWORD>(count);
    }
    *bytesWritten = done;
    return TRUE;
}

BOOL PosixApi::FlushFileBuffers(HANDLE file) {
    FileObject* object = lookupHandleAs<FileObject>(file);
    if (object == nullptr) {
        setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!object->writable()) {
        setLastError(ERROR_ACCESS_DENIED);  // Windows flushes only handles open for writing
        return FALSE;
    }
    // The file, then, for a file the open created, the directory entry of
    // its new name.
    for (const int descriptor : {object->descriptor(), object->directory()}) {
        if (descriptor < 0) continue;
        int result;
        do {
            result = ::fsync(descriptor);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            setLastErrorFromErrno();
            return FALSE;
        }
    }
    object->releaseDirectory();  // durable now: later flushes need not pay for it
    return TRUE;
}

BOOL PosixApi::ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead,
                        void* overlapped) {
    FileObject* object =
        transferTarget(file, buffer, bytesToRead, bytesRead, overlapped, Direction::Read);
    if (object == nullptr) return FALSE;
    // As on Windows, a file read stops short only at the end of the file.
    auto* bytes = static_cast<unsigned char*>(buffer);
    DWORD done = 0;
    while (done < bytesToRead) {
        const ssize_t count = ::read(object->descriptor(), bytes + done, bytesToRead - done);
        if (count < 0) {
            if (errno == EINTR) continue;
            setLastErrorFromErrno();
            *bytesRead = done;
            return FALSE;
        }
        if (count == 0) break;  // end of file
        done += static_cast<DWORD>(count);
    }
    *bytesRead = done;
    return TRUE;
}

BOOL PosixApi::GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
    FileObject* object = lookupHandleAs<FileObject>(file);
    if (object == nullptr) {
        setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (size == nullptr) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat status{};
    if (::fstat(object->descriptor(), &status) != 0) {
        setLastErrorFromErrno();
        return FALSE;
    }
    size->QuadPart = static_cast<LONGLONG>(status.st_size);
    return TRUE;
}

DWORD PosixApi::GetFileType(HANDLE file) {
    // Every file handle of this layer is a regular file (CreateFileW refuses
    // anything else).
    if (lookupHandleAs<FileObject>(file) == nullptr) {
        setLastError(ERROR_INVALID_HANDLE);
        return FILE_TYPE_UNKNOWN;
    }
    setLastError(ERROR_SUCCESS);
    return FILE_TYPE_DISK;
}

BOOL PosixApi::DeleteFileW(const WCHAR* fileName) {
    if (fileName == nullptr) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string path = nativePath(fileName);
    if (path.empty()) {
        setLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    // A file that one of our writers holds without sharing cannot be deleted,
    // as on Windows; readers share deleting. The delete takes a shared lock
    // first and keeps it until the name is gone, so no writer starts in
    // between. Only a regular file is opened for this, and never through a
    // symbolic link: deleting a link removes the link, not what it names.
    int probe = -1;
    struct stat status{};
    const bool found = ::lstat(path.c_str(), &status) == 0;
    if (found && !S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) {
        // Only files and links are deleted: a directory, FIFO, socket or
        // device is refused, as Windows refuses a directory, and left alone.
        setLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (found && S_ISREG(status.st_mode)) {
        probe = openDescriptor(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        // A file we may not read cannot be held by us either: no check needed.
        if (probe >= 0 && ::flock(probe, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            discard(probe);
            setLastError(ERROR_SHARING_VIOLATION);
            return FALSE;
        }
    }
    const int result = ::unlink(path.c_str());
    const int error = errno;
    if (probe >= 0) discard(probe);
    if (result != 0) {
        setLastError(win32ErrorFromPathErrno(error, path));
        return FALSE;
    }
    return TRUE;
}

}  // namespace posix
