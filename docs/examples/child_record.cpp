// A child of `kovi-native-helper run` that proves its outcome by writing the completion
// record itself, without calling the helper.
//
//   child_record [SUCCEEDED|FAILED]
//
// It does its work (here: nothing), writes the record for the outcome (SUCCEEDED when none
// is named) and exits with 0 for SUCCEEDED, 1 for FAILED: the record and the exit code
// must agree, or the run does not count the record. When the record cannot be written
// it says so on standard error and still exits with its own exit code; the run then
// reports the outcome as not proven.
//
// The record is the whole file: "KOVI_COMPLETE_V1 " + nonce + " " + outcome + "\n", the
// nonce as UTF-8, with nothing before or after it and no carriage return.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
std::wstring environmentValue(const wchar_t* name) {
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), size));
    return value;
}

std::string toUtf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

// Written through to the disk and flushed before the child exits.
bool writeWholeFile(const std::wstring& path, const std::string& bytes) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size() && FlushFileBuffers(file);
    return CloseHandle(file) && ok;
}
#else
// Written, then flushed to the disk with fsync, before the child exits.
bool writeWholeFile(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const bool ok = done == bytes.size() && fsync(fd) == 0;
    return close(fd) == 0 && ok;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    const std::string outcome = argc > 1 ? argv[1] : "SUCCEEDED";
    if (argc > 2 || (outcome != "SUCCEEDED" && outcome != "FAILED")) {
        std::fprintf(stderr, "usage: child_record [SUCCEEDED|FAILED]\n");
        return 64;
    }
    const int exitCode = outcome == "SUCCEEDED" ? 0 : 1;

    // ... the child's real work goes here ...

#ifdef _WIN32
    const std::wstring file = environmentValue(L"KOVI_COMPLETION_FILE");
    const std::string nonce = toUtf8(environmentValue(L"KOVI_COMPLETION_NONCE"));
#else
    const char* fileValue = std::getenv("KOVI_COMPLETION_FILE");
    const char* nonceValue = std::getenv("KOVI_COMPLETION_NONCE");
    const std::string file = fileValue ? fileValue : "";
    const std::string nonce = nonceValue ? nonceValue : "";
#endif
    if (file.empty()) {
        std::fprintf(stderr, "child_record: not started by kovi-native-helper run\n");
        return exitCode;
    }
    if (!writeWholeFile(file, "KOVI_COMPLETE_V1 " + nonce + " " + outcome + "\n")) {
        std::fprintf(stderr, "child_record: cannot write the completion record\n");
    }
    return exitCode;
}
