#include "win/files.h"

#include <limits>
#include <stdexcept>

#include "win/failure_text.h"
#include "win/long_path.h"
#include "win/transient_retry.h"

namespace kovi {
namespace {

// Builds the failure text first, then closes the handle without looking at
// the close's answer, then raises: the code in the message is the one the
// failing call left, not one the close left.
[[noreturn]] void closeAndRaise(win32::HANDLE file, std::string_view operation) {
    std::string text = win32FailureText(operation);
    win32::CloseHandle(file);
    throw std::runtime_error(text);
}

}  // namespace

void writeFileThrough(const std::u16string& path, std::string_view content,
                      win32::DWORD creationDisposition) {
    // One WriteFile carries the whole content, and its count is 32 bits wide.
    if (content.size() > std::numeric_limits<win32::DWORD>::max()) {
        throw std::runtime_error("content of 4 GiB or more cannot be written in one piece");
    }
    // Retried while another program (a scanner) holds the file for a moment.
    const std::u16string target = pathForCalls(path, PathUse::File);
    win32::HANDLE file = win32::INVALID_HANDLE_VALUE;
    retryTransientFailures(target, kTransientRetryMilliseconds, [&] {
        file = win32::CreateFileW(target.c_str(), win32::GENERIC_WRITE, 0, nullptr,
                                  creationDisposition,
                                  win32::FILE_FLAG_WRITE_THROUGH | win32::FILE_ATTRIBUTE_NORMAL,
                                  nullptr);
        return file != win32::INVALID_HANDLE_VALUE;
    });
    if (file == win32::INVALID_HANDLE_VALUE) {
        throw std::runtime_error(win32FailureText("CreateFileW"));
    }

    // Also an empty content is written, as a zero-length write.
    const auto requested = static_cast<win32::DWORD>(content.size());
    const char* bytes = content.empty() ? "" : content.data();
    win32::DWORD written = 0;
    if (win32::WriteFile(file, bytes, requested, &written, nullptr) == 0 ||
        written != requested) {
        closeAndRaise(file, "WriteFile");
    }
    if (win32::FlushFileBuffers(file) == 0) closeAndRaise(file, "FlushFileBuffers");
    // A failed close is reported, and the handle is not closed again.
    if (win32::CloseHandle(file) == 0) {
        throw std::runtime_error(win32FailureText("CloseHandle"));
    }
}

std::string readFileBounded(const std::u16string& path) {
    const win32::HANDLE file = win32::CreateFileW(
        pathForCalls(path, PathUse::File).c_str(), win32::GENERIC_READ,
        win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE | win32::FILE_SHARE_DELETE, nullptr,
        win32::OPEN_EXISTING, win32::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == win32::INVALID_HANDLE_VALUE) {
        throw std::runtime_error(win32FailureText("CreateFileW"));
    }

    // The size is taken once; an over-size file gets the same text as a failed
    // query, with whatever last error the thread holds.
    win32::LARGE_INTEGER size{0};
    if (win32::GetFileSizeEx(file, &size) == 0 ||
        static_cast<std::uint64_t>(size.QuadPart) > kReadLimit) {
        closeAndRaise(file, "GetFileSizeEx");
    }

    const auto length = static_cast<win32::DWORD>(size.QuadPart);
    std::string content(length, '\0');
    if (length != 0) {
        win32::DWORD read = 0;
        if (win32::ReadFile(file, content.data(), length, &read, nullptr) == 0 ||
            read != length) {
            closeAndRaise(file, "ReadFile");
        }
    }
    win32::CloseHandle(file);  // the content is whole; a failed close changes nothing
    return content;
}

}  // namespace kovi
