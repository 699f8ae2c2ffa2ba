#include "probe/durability_probe.h"

#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "platform/directories.h"
#include "platform/native_text.h"
#include "platform/win32.h"
#include "win/failure_text.h"
#include "win/files.h"
#include "win/long_path.h"
#include "win/transient_retry.h"
#include "win/utf8.h"

namespace kovi {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProbeContent = "kovi-windows-durability-v1\n";
constexpr std::u16string_view kPendingPrefix = u".kovi-pending-";
constexpr std::u16string_view kCommittedPrefix = u"kovi-committed-";

// The filesystem error of the directory creation, with our own message in
// place of the toolchain's ("filesystem error: " prefix, path in brackets).
// It keeps the error code and, where it can, the path of its base class; the
// message lives in a runtime_error so that copying the exception cannot throw.
class DirectoryCreationError : public fs::filesystem_error {
public:
    DirectoryCreationError(const std::string& message, const fs::path& path, std::error_code code)
        : fs::filesystem_error(base(message, path, code)), message_(message) {}

    const char* what() const noexcept override { return message_.what(); }

private:
    // On Windows the base class formats its own message with the path as
    // narrow text, and a path that does not convert (an unpaired surrogate)
    // makes that throw: such a path is left out of the base.
    static fs::filesystem_error base(const std::string& message, const fs::path& path,
                                     std::error_code code) {
        try {
            return fs::filesystem_error(message, path, code);
        } catch (const std::system_error&) {
            return fs::filesystem_error(message, code);
        }
    }

    std::runtime_error message_;
};

// The system's description of an error code. Windows' message table ends its
// texts with ".\r\n", which is no part of the description (the standard
// library of our toolchain drops it already; this keeps it out for any other).
std::string describe(const std::error_code& code) {
    std::string text = code.message();
    for (const std::string_view tail : {std::string_view(".\r\n"), std::string_view("\r\n")}) {
        if (text.size() >= tail.size() &&
            text.compare(text.size() - tail.size(), tail.size(), tail) == 0) {
            text.erase(text.size() - tail.size());
            break;
        }
    }
    return text;
}

// The directory operand as narrow text for the message: on POSIX the bytes the
// file system was given; on Windows UTF-8, the narrow form the standard
// library uses there, except that an unpaired surrogate (which it cannot
// convert at all) becomes U+FFFD instead of a second failure.
std::string operandText([[maybe_unused]] const std::u16string& directory,
                        [[maybe_unused]] const fs::path& path) {
#ifdef _WIN32
    return toUtf8(directory);
#else
    return path.native();
#endif
}

// The error that the recursive creation of an empty path reports: the
// path-not-found error of the platform. The standard library of our
// toolchain answers an empty path with "invalid argument" instead.
std::error_code emptyPathError() {
#ifdef _WIN32
    return std::error_code(static_cast<int>(win32::ERROR_PATH_NOT_FOUND), std::system_category());
#else
    return std::make_error_code(std::errc::no_such_file_or_directory);
#endif
}

// The path to hand to the recursive creation. On Windows a directory whose
// full path is longer than CreateDirectoryW takes is created by its
// extended-length form. And the standard library of our toolchain cannot see
// that a drive-relative path ("C:", "C:dir") exists, because its status of
// the bare drive fails, and its creation then fails with "File name too
// long"; such a path is created by its absolute form, the directory that
// Windows itself resolves it to.
fs::path creatable([[maybe_unused]] const std::u16string& directory, const fs::path& path) {
#ifdef _WIN32
    const std::u16string extended = pathForCalls(directory, PathUse::NewDirectory);
    if (extended != directory) return platform::toFilesystemPath(extended);
    if (path.has_root_name() && !path.has_root_directory()) {
        std::error_code failed;
        fs::path full = fs::absolute(path, failed);
        if (!failed) return full;
    }
#endif
    return path;
}

void createDirectory(const std::u16string& directory, const fs::path& path) {
    std::error_code code;
    if (directory.empty()) {
        code = emptyPathError();
    } else {
        code = platform::createDirectories(creatable(directory, path));
    }
    if (!code) return;
    std::string message = "create_directories: ";
    message += describe(code);
    message += ": \"";
    message += operandText(directory, path);
    message += '"';
    throw DirectoryCreationError(message, path, code);
}

std::u16string decimal(win32::ULONGLONG value) {
    const std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

// MOVEFILE_WRITE_THROUGH "guarantees that a move performed as a copy and
// delete operation is flushed to disk"; a rename within one directory is a
// change of the file system's metadata that it may still write later. So the
// committed file is opened for writing (FlushFileBuffers needs GENERIC_WRITE)
// and flushed: on NTFS that writes the file's data and metadata and commits
// the volume's log, which holds the rename. The shares are open to all, so
// that a scanner's open does not refuse ours. On failure the committed file
// is deleted, since nothing was proven.
void flushCommittedFile(const std::u16string& committedPath) {
    const std::u16string target = pathForCalls(committedPath, PathUse::File);
    win32::HANDLE file = win32::INVALID_HANDLE_VALUE;
    retryTransientFailures(target, kTransientRetryMilliseconds, [&] {
        file = win32::CreateFileW(
            target.c_str(), win32::GENERIC_WRITE,
            win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE | win32::FILE_SHARE_DELETE, nullptr,
            win32::OPEN_EXISTING, win32::FILE_ATTRIBUTE_NORMAL, nullptr);
        return file != win32::INVALID_HANDLE_VALUE;
    });
    const char* failed = nullptr;
    if (file == win32::INVALID_HANDLE_VALUE) {
        failed = "CreateFileW";
    } else if (win32::FlushFileBuffers(file) == 0) {
        failed = "FlushFileBuffers";
    }
    if (failed == nullptr) {
        win32::CloseHandle(file);  // nothing was written through it
        return;
    }
    const std::string failure = win32FailureText(failed);  // before the clean-up
    if (file != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(file);
    deleteFileRetrying(committedPath);
    throw std::runtime_error(failure);
}

}  // namespace

std::string_view runDurabilityProbe(const std::u16string& directory) {
    // The directory and every missing parent; directories made stay.
    const fs::path directoryPath = platform::toFilesystemPath(directory);
    createDirectory(directory, directoryPath);

    // The token "<process id>-<tick count>"; the tick count is read first.
    const win32::ULONGLONG tickCount = win32::GetTickCount64();
    const win32::DWORD processId = win32::GetCurrentProcessId();
    const std::u16string token = decimal(processId) + u"-" + decimal(tickCount);

    // The two names in the directory, joined as the standard library joins.
    const std::u16string pendingPath = platform::fromFilesystemPath(
        directoryPath / platform::toFilesystemPath(std::u16string(kPendingPrefix) + token));
    const std::u16string committedPath = platform::fromFilesystemPath(
        directoryPath / platform::toFilesystemPath(std::u16string(kCommittedPrefix) + token));

    // The pending file, which must not exist yet. Nothing is cleaned up on failure.
    writeFileThrough(pendingPath, kProbeContent, win32::CREATE_NEW);

    // Publication: the rename replaces any committed file of the name and does
    // not return before it is on disk.
    const std::u16string pendingTarget = pathForCalls(pendingPath, PathUse::File);
    const std::u16string committedTarget = pathForCalls(committedPath, PathUse::File);
    const bool moved = retryTransientFailures(pendingTarget, kTransientRetryMilliseconds, [&] {
        return win32::MoveFileExW(pendingTarget.c_str(), committedTarget.c_str(),
                                  win32::MOVEFILE_REPLACE_EXISTING |
                                      win32::MOVEFILE_WRITE_THROUGH) != 0;
    });
    if (!moved) {
        const std::string failure = win32FailureText("MoveFileExW");  // before the clean-up
        deleteFileRetrying(pendingPath);
        throw std::runtime_error(failure);
    }

    flushCommittedFile(committedPath);

    // Read back; on failure the committed file stays.
    const std::string readBack = readFileBounded(committedPath);

    // The committed file goes before the comparison, match or not; whether
    // the deletion worked does not matter.
    deleteFileRetrying(committedPath);

    if (readBack != kProbeContent) {
        throw std::runtime_error("durability probe read-back mismatch");
    }

    return kProbeReport;
}

}  // namespace kovi
