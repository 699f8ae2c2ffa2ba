// The Windows build: every call of the seam forwards to kernel32.
//
// The seam's header comes first: <windows.h> defines many of the seam's
// constant names as macros, which would otherwise break its declarations.
// Below <windows.h>, unqualified names are kernel32's own.
#include "platform/native_text.h"
#include "platform/win32.h"

#include <windows.h>

#include <atomic>
#include <cstring>

namespace win32 {
namespace {

const wchar_t* w(const WCHAR* text) { return reinterpret_cast<const wchar_t*>(text); }
wchar_t* w(WCHAR* text) { return reinterpret_cast<wchar_t*>(text); }

static_assert(sizeof(WCHAR) == sizeof(wchar_t), "UTF-16 code units");
static_assert(sizeof(STARTUPINFOW) == sizeof(::STARTUPINFOW), "STARTUPINFOW");
static_assert(sizeof(PROCESS_INFORMATION) == sizeof(::PROCESS_INFORMATION),
              "PROCESS_INFORMATION");
static_assert(sizeof(JOBOBJECT_BASIC_ACCOUNTING_INFORMATION) ==
                  sizeof(::JOBOBJECT_BASIC_ACCOUNTING_INFORMATION),
              "JOBOBJECT_BASIC_ACCOUNTING_INFORMATION");
static_assert(JobObjectBasicAccountingInformation == ::JobObjectBasicAccountingInformation,
              "JobObjectBasicAccountingInformation");
static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) ==
                  sizeof(::JOBOBJECT_EXTENDED_LIMIT_INFORMATION),
              "JOBOBJECT_EXTENDED_LIMIT_INFORMATION");

class Kernel32Api final : public Api {
public:
    DWORD GetLastError() override { return ::GetLastError(); }
    void SetLastError(DWORD code) override { ::SetLastError(code); }

    HANDLE CreateFileW(const WCHAR* fileName, DWORD desiredAccess, DWORD shareMode,
                       void* securityAttributes, DWORD creationDisposition,
                       DWORD flagsAndAttributes, HANDLE templateFile) override {
        return ::CreateFileW(w(fileName), desiredAccess, shareMode,
                             static_cast<LPSECURITY_ATTRIBUTES>(securityAttributes),
                             creationDisposition, flagsAndAttributes, templateFile);
    }
    BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
                   void* overlapped) override {
        ::DWORD written = bytesWritten != nullptr ? *bytesWritten : 0;
        const ::BOOL ok = ::WriteFile(file, buffer, bytesToWrite,
                                      bytesWritten != nullptr ? &written : nullptr,
                                      static_cast<LPOVERLAPPED>(overlapped));
        if (bytesWritten != nullptr) *bytesWritten = written;
        return ok;
    }
    BOOL FlushFileBuffers(HANDLE file) override { return ::FlushFileBuffers(file); }
    BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead,
                  void* overlapped) override {
        ::DWORD read = bytesRead != nullptr ? *bytesRead : 0;
        const ::BOOL ok = ::ReadFile(file, buffer, bytesToRead,
                                     bytesRead != nullptr ? &read : nullptr,
                                     static_cast<LPOVERLAPPED>(overlapped));
        if (bytesRead != nullptr) *bytesRead = read;
        return ok;
    }
    BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) override {
        ::LARGE_INTEGER value;
        value.QuadPart = size->QuadPart;
        const ::BOOL ok = ::GetFileSizeEx(file, &value);
        size->QuadPart = value.QuadPart;
        return ok;
    }
    DWORD GetFileType(HANDLE file) override { return ::GetFileType(file); }
    BOOL CloseHandle(HANDLE object) override { return ::CloseHandle(object); }
    BOOL DeleteFileW(const WCHAR* fileName) override { return ::DeleteFileW(w(fileName)); }
    BOOL MoveFileExW(const WCHAR* existingFileName, const WCHAR* newFileName,
                     DWORD flags) override {
        return ::MoveFileExW(w(existingFileName), w(newFileName), flags);
    }
    DWORD GetFileAttributesW(const WCHAR* fileName) override {
        return ::GetFileAttributesW(w(fileName));
    }
    DWORD GetFullPathNameW(const WCHAR* fileName, DWORD bufferLength, WCHAR* buffer,
                           WCHAR** filePart) override {
        return ::GetFullPathNameW(w(fileName), bufferLength, w(buffer),
                                  reinterpret_cast<wchar_t**>(filePart));
    }

    int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wideText, int wideLength,
                            char* multiByteText, int multiByteSize, const char* defaultChar,
                            BOOL* usedDefaultChar) override {
        ::BOOL used = usedDefaultChar != nullptr ? *usedDefaultChar : FALSE;
        const int answer = ::WideCharToMultiByte(codePage, flags, w(wideText), wideLength,
                                                 multiByteText, multiByteSize, defaultChar,
                                                 usedDefaultChar != nullptr ? &used : nullptr);
        if (usedDefaultChar != nullptr) *usedDefaultChar = used;
        return answer;
    }

    DWORD GetEnvironmentVariableW(const WCHAR* name, WCHAR* buffer, DWORD size) override {
        return ::GetEnvironmentVariableW(w(name), w(buffer), size);
    }
    BOOL SetEnvironmentVariableW(const WCHAR* name, const WCHAR* value) override {
        return ::SetEnvironmentVariableW(w(name), w(value));
    }

    DWORD GetModuleFileNameW(HMODULE module, WCHAR* fileName, DWORD size) override {
        return ::GetModuleFileNameW(static_cast<::HMODULE>(module), w(fileName), size);
    }
    HANDLE GetStdHandle(DWORD stdHandle) override { return ::GetStdHandle(stdHandle); }
    HANDLE CreateJobObjectW(void* securityAttributes, const WCHAR* name) override {
        return ::CreateJobObjectW(static_cast<LPSECURITY_ATTRIBUTES>(securityAttributes),
                                  w(name));
    }
    BOOL SetInformationJobObject(HANDLE job, int infoClass, void* info,
                                 DWORD infoLength) override {
        return ::SetInformationJobObject(job, static_cast<JOBOBJECTINFOCLASS>(infoClass), info,
                                         infoLength);
    }
    BOOL CreateProcessW(const WCHAR* applicationName, WCHAR* commandLine,
                        void* processAttributes, void* threadAttributes, BOOL inheritHandles,
                        DWORD creationFlags, void* environment, const WCHAR* currentDirectory,
                        STARTUPINFOW* startupInfo,
                        PROCESS_INFORMATION* processInformation) override {
        // Same layout on 64-bit Windows (checked above); copy field by field
        // rather than aliasing the two types.
        ::STARTUPINFOW si;
        std::memcpy(&si, startupInfo, sizeof si);
        ::PROCESS_INFORMATION pi;
        std::memcpy(&pi, processInformation, sizeof pi);
        const ::BOOL ok = ::CreateProcessW(
            w(applicationName), w(commandLine),
            static_cast<LPSECURITY_ATTRIBUTES>(processAttributes),
            static_cast<LPSECURITY_ATTRIBUTES>(threadAttributes), inheritHandles, creationFlags,
            environment, w(currentDirectory), &si, &pi);
        std::memcpy(processInformation, &pi, sizeof pi);
        return ok;
    }
    BOOL AssignProcessToJobObject(HANDLE job, HANDLE process) override {
        return ::AssignProcessToJobObject(job, process);
    }
    BOOL TerminateJobObject(HANDLE job, UINT exitCode) override {
        return ::TerminateJobObject(job, exitCode);
    }
    BOOL QueryInformationJobObject(HANDLE job, int infoClass, void* info, DWORD infoLength,
                                   DWORD* returnLength) override {
        ::DWORD length = returnLength != nullptr ? *returnLength : 0;
        const ::BOOL ok = ::QueryInformationJobObject(
            job, static_cast<JOBOBJECTINFOCLASS>(infoClass), info, infoLength,
            returnLength != nullptr ? &length : nullptr);
        if (returnLength != nullptr) *returnLength = length;
        return ok;
    }
    DWORD ResumeThread(HANDLE thread) override { return ::ResumeThread(thread); }
    DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) override {
        return ::WaitForSingleObject(object, milliseconds);
    }
    BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) override {
        ::DWORD code = *exitCode;
        const ::BOOL ok = ::GetExitCodeProcess(process, &code);
        *exitCode = code;
        return ok;
    }
    BOOL TerminateProcess(HANDLE process, UINT exitCode) override {
        return ::TerminateProcess(process, exitCode);
    }
    HANDLE GetCurrentProcess() override { return ::GetCurrentProcess(); }
    void ExitProcess(UINT exitCode) override { ::ExitProcess(exitCode); }
    BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess,
                         HANDLE* targetHandle, DWORD desiredAccess, BOOL inheritHandle,
                         DWORD options) override {
        return ::DuplicateHandle(sourceProcess, sourceHandle, targetProcess, targetHandle,
                                 desiredAccess, inheritHandle, options);
    }
    void Sleep(DWORD milliseconds) override { ::Sleep(milliseconds); }

    // The seam's handler type is not kernel32's (DWORD is unsigned long there),
    // so kernel32 calls a routine of its own type that calls the one handler the
    // program installs. A null handler sets the inheritable ignore attribute, which
    // the program never does.
    BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) override {
        if (handler == nullptr) return ::SetConsoleCtrlHandler(nullptr, add);
        if (add && installedHandler_.load() != nullptr && installedHandler_.load() != handler) {
            ::SetLastError(ERROR_NOT_SUPPORTED);  // one handler at a time is all we need
            return FALSE;
        }
        if (add) installedHandler_ = handler;
        const ::BOOL ok = ::SetConsoleCtrlHandler(&controlRoutine, add);
        if (!add && ok) installedHandler_ = nullptr;
        return ok;
    }
    DWORD GetConsoleProcessList(DWORD* processList, DWORD processCount) override {
        static_assert(sizeof(DWORD) == sizeof(::DWORD), "process ids");
        return ::GetConsoleProcessList(reinterpret_cast<::DWORD*>(processList), processCount);
    }

    UINT GetSystemDirectoryW(WCHAR* buffer, UINT size) override {
        return ::GetSystemDirectoryW(w(buffer), size);
    }
    UINT GetWindowsDirectoryW(WCHAR* buffer, UINT size) override {
        return ::GetWindowsDirectoryW(w(buffer), size);
    }
    DWORD SearchPathW(const WCHAR* path, const WCHAR* fileName, const WCHAR* extension,
                      DWORD bufferLength, WCHAR* buffer, WCHAR** filePart) override {
        return ::SearchPathW(w(path), w(fileName), w(extension), bufferLength, w(buffer),
                             reinterpret_cast<wchar_t**>(filePart));
    }

    ULONGLONG GetTickCount64() override { return ::GetTickCount64(); }
    DWORD GetCurrentProcessId() override { return ::GetCurrentProcessId(); }

private:
    // Called by the system on a thread of its own.
    static ::BOOL WINAPI controlRoutine(::DWORD ctrlType) {
        PHANDLER_ROUTINE const handler = installedHandler_.load();
        return handler != nullptr ? handler(static_cast<DWORD>(ctrlType)) : FALSE;
    }
    static inline std::atomic<PHANDLER_ROUTINE> installedHandler_{nullptr};
};

}  // namespace

Api& systemApi() {
    static Kernel32Api instance;
    return instance;
}

}  // namespace win32

namespace platform {

std::filesystem::path toFilesystemPath(std::u16string_view text) {
    return std::filesystem::path(std::wstring(text.begin(), text.end()));
}

std::u16string fromFilesystemPath(const std::filesystem::path& path) {
    const std::wstring& native = path.native();
    return std::u16string(native.begin(), native.end());
}

}  // namespace platform
