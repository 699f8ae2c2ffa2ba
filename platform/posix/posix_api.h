// The host build's implementation of the seam: our own small layer over POSIX
// that gives each call the Win32 meaning the program relies on, including the
// last-error code Windows leaves in the same situation.
#pragma once

#include <memory>
#include <string>

#include "platform/win32.h"

namespace posix {

using namespace win32;

// The calling thread's last-error value.
void setLastError(DWORD code);
DWORD lastError();

// The Win32 error that Windows gives in the situation that errno describes.
DWORD win32ErrorFromErrno(int errnoValue);

// Sets the last error from errno and returns it.
DWORD setLastErrorFromErrno();

// As win32ErrorFromErrno for an error of a call on the path. Windows tells a
// missing file (ERROR_FILE_NOT_FOUND) from a missing directory on the way to
// it (ERROR_PATH_NOT_FOUND) where POSIX answers ENOENT for both; the path's
// parent decides which one it is.
DWORD win32ErrorFromPathErrno(int errnoValue, const std::string& path);

// Sets the last error from errno for a call on the path and returns it.
DWORD setLastErrorFromPathErrno(const std::string& path);

// A NUL-terminated UTF-16 path at the seam as the bytes the file system sees.
std::string nativePath(const WCHAR* path);

// Handles: every object behind a HANDLE lives in one table, so that
// CloseHandle can close any of them.
class HandleObject {
public:
    virtual ~HandleObject() = default;
    // Releases the object; false with the last error set when that fails.
    // The handle is gone from the table either way.
    virtual bool close() = 0;
};

HANDLE registerHandle(std::unique_ptr<HandleObject> object);
HandleObject* lookupHandle(HANDLE handle);
template <typename T>
T* lookupHandleAs(HANDLE handle) {
    return dynamic_cast<T*>(lookupHandle(handle));
}
// Removes the handle from the table and closes its object; false with the
// last error set (ERROR_INVALID_HANDLE for an unknown handle) on failure.
bool closeHandle(HANDLE handle);

class PosixApi final : public Api {
public:
    DWORD GetLastError() override;
    void SetLastError(DWORD code) override;

    HANDLE CreateFileW(const WCHAR* fileName, DWORD desiredAccess, DWORD shareMode,
                       void* securityAttributes, DWORD creationDisposition,
                       DWORD flagsAndAttributes, HANDLE templateFile) override;
    BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
                   void* overlapped) override;
    BOOL FlushFileBuffers(HANDLE file) override;
    BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead,
                  void* overlapped) override;
    BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) override;
    DWORD GetFileType(HANDLE file) override;
    BOOL CloseHandle(HANDLE object) override;
    BOOL DeleteFileW(const WCHAR* fileName) override;
    BOOL MoveFileExW(const WCHAR* existingFileName, const WCHAR* newFileName,
                     DWORD flags) override;

    int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wideText, int wideLength,
                            char* multiByteText, int multiByteSize, const char* defaultChar,
                            BOOL* usedDefaultChar) override;

    DWORD GetEnvironmentVariableW(const WCHAR* name, WCHAR* buffer, DWORD size) override;
    BOOL SetEnvironmentVariableW(const WCHAR* name, const WCHAR* value) override;

    DWORD GetModuleFileNameW(HMODULE module, WCHAR* fileName, DWORD size) override;
    HANDLE GetStdHandle(DWORD stdHandle) override;
    HANDLE CreateJobObjectW(void* securityAttributes, const WCHAR* name) override;
    BOOL SetInformationJobObject(HANDLE job, int infoClass, void* info,
                                 DWORD infoLength) override;
    BOOL CreateProcessW(const WCHAR* applicationName, WCHAR* commandLine,
                        void* processAttributes, void* threadAttributes, BOOL inheritHandles,
                        DWORD creationFlags, void* environment, const WCHAR* currentDirectory,
                        STARTUPINFOW* startupInfo,
                        PROCESS_INFORMATION* processInformation) override;
    BOOL AssignProcessToJobObject(HANDLE job, HANDLE process) override;
    DWORD ResumeThread(HANDLE thread) override;
    DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) override;
    BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) override;
    BOOL TerminateProcess(HANDLE process, UINT exitCode) override;
    HANDLE GetCurrentProcess() override;
    [[noreturn]] void ExitProcess(UINT exitCode) override;

    UINT GetSystemDirectoryW(WCHAR* buffer, UINT size) override;
    UINT GetWindowsDirectoryW(WCHAR* buffer, UINT size) override;
    DWORD SearchPathW(const WCHAR* path, const WCHAR* fileName, const WCHAR* extension,
                      DWORD bufferLength, WCHAR* buffer, WCHAR** filePart) override;

    ULONGLONG GetTickCount64() override;
    DWORD GetCurrentProcessId() override;
};

// The pseudo handle that GetCurrentProcess answers, as on Windows.
inline HANDLE const CURRENT_PROCESS_HANDLE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

}  // namespace posix
