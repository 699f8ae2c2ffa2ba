// The one seam between the program and the operating system.
//
// Every platform call the program makes goes through the functions of this
// header. They keep the Win32 names, argument meanings, return conventions and
// last-error codes, so the logic reads like the Win32 program it is and every
// failure text carries the code that the failing call left.
//
// Three implementations stand behind the seam:
//  - platform/kernel32: forwards to kernel32 (the Windows build);
//  - platform/posix: our own small implementation over POSIX (the host build);
//  - tests/support/fake_api: a scriptable fake used by the unit tests.
// The free functions below forward to whichever implementation is installed;
// by default that is the build's system implementation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace win32 {

using BOOL = int;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using SIZE_T = std::size_t;
using ULONG_PTR = std::uintptr_t;
using WCHAR = char16_t;
using HANDLE = void*;
using HMODULE = void*;

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;

struct LARGE_INTEGER {
    LONGLONG QuadPart;
};

// An invalid handle: the all-ones pointer value, as Win32 defines it.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

// Last-error codes the program and its tests name.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_BAD_FORMAT = 11;
constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;
constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
constexpr DWORD ERROR_NO_SYSTEM_RESOURCES = 1450;
constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;

// CreateFileW.
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;

// GetFileType.
constexpr DWORD FILE_TYPE_UNKNOWN = 0;
constexpr DWORD FILE_TYPE_DISK = 1;
constexpr DWORD FILE_TYPE_CHAR = 2;

// Paths: MAX_PATH counts the terminating NUL.
constexpr DWORD MAX_PATH = 260;

// MoveFileExW.
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

// WideCharToMultiByte.
constexpr UINT CP_UTF8 = 65001;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;

// Standard handles (the Win32 values are the DWORD forms of -10, -11, -12).
constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

// Processes, threads and waiting.
constexpr DWORD CREATE_SUSPENDED = 0x4;
constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x400;
constexpr DWORD CREATE_NO_WINDOW = 0x08000000;
constexpr DWORD STARTF_USESTDHANDLES = 0x100;
constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD RESUME_THREAD_FAILED = 0xFFFFFFFFu;  // ResumeThread's failure answer

// Handles.
constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;

// Console control events and their handlers.
constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_BREAK_EVENT = 1;
constexpr DWORD CTRL_CLOSE_EVENT = 2;
constexpr DWORD CTRL_LOGOFF_EVENT = 5;
constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;
// On x64 Windows there is one calling convention, so a plain function pointer
// is what kernel32 calls.
using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrlType);

// Job objects.
constexpr int JobObjectBasicAccountingInformation = 1;
constexpr int JobObjectExtendedLimitInformation = 9;
constexpr DWORD JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE = 0x2000;

// The structures below have the field order and natural alignment of their
// Win32 namesakes, so that on 64-bit Windows they have the same size.
struct STARTUPINFOW {
    DWORD cb;
    WCHAR* lpReserved;
    WCHAR* lpDesktop;
    WCHAR* lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    unsigned char* lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};

struct JOBOBJECT_BASIC_LIMIT_INFORMATION {
    LARGE_INTEGER PerProcessUserTimeLimit;
    LARGE_INTEGER PerJobUserTimeLimit;
    DWORD LimitFlags;
    SIZE_T MinimumWorkingSetSize;
    SIZE_T MaximumWorkingSetSize;
    DWORD ActiveProcessLimit;
    ULONG_PTR Affinity;
    DWORD PriorityClass;
    DWORD SchedulingClass;
};

struct IO_COUNTERS {
    ULONGLONG ReadOperationCount;
    ULONGLONG WriteOperationCount;
    ULONGLONG OtherOperationCount;
    ULONGLONG ReadTransferCount;
    ULONGLONG WriteTransferCount;
    ULONGLONG OtherTransferCount;
};

struct JOBOBJECT_EXTENDED_LIMIT_INFORMATION {
    JOBOBJECT_BASIC_LIMIT_INFORMATION BasicLimitInformation;
    IO_COUNTERS IoInfo;
    SIZE_T ProcessMemoryLimit;
    SIZE_T JobMemoryLimit;
    SIZE_T PeakProcessMemoryUsed;
    SIZE_T PeakJobMemoryUsed;
};

struct JOBOBJECT_BASIC_ACCOUNTING_INFORMATION {
    LARGE_INTEGER TotalUserTime;
    LARGE_INTEGER TotalKernelTime;
    LARGE_INTEGER ThisPeriodTotalUserTime;
    LARGE_INTEGER ThisPeriodTotalKernelTime;
    DWORD TotalPageFaultCount;
    DWORD TotalProcesses;
    DWORD ActiveProcesses;
    DWORD TotalTerminatedProcesses;
};

static_assert(sizeof(void*) != 8 || sizeof(STARTUPINFOW) == 104, "STARTUPINFOW layout");
static_assert(sizeof(JOBOBJECT_BASIC_ACCOUNTING_INFORMATION) == 48,
              "JOBOBJECT_BASIC_ACCOUNTING_INFORMATION layout");
static_assert(sizeof(void*) != 8 || sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144,
              "JOBOBJECT_EXTENDED_LIMIT_INFORMATION layout");

// The calls of the seam. Every implementation provides all of them with the
// Win32 meaning: the same arguments, the same answers on success and failure,
// and the same last-error codes for the same situations.
class Api {
public:
    virtual ~Api() = default;

    // Errors.
    virtual DWORD GetLastError() = 0;
    virtual void SetLastError(DWORD code) = 0;

    // Files.
    virtual HANDLE CreateFileW(const WCHAR* fileName, DWORD desiredAccess, DWORD shareMode,
                               void* securityAttributes, DWORD creationDisposition,
                               DWORD flagsAndAttributes, HANDLE templateFile) = 0;
    virtual BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite,
                           DWORD* bytesWritten, void* overlapped) = 0;
    virtual BOOL FlushFileBuffers(HANDLE file) = 0;
    virtual BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead,
                          void* overlapped) = 0;
    virtual BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) = 0;
    virtual DWORD GetFileType(HANDLE file) = 0;
    virtual BOOL CloseHandle(HANDLE object) = 0;
    virtual BOOL DeleteFileW(const WCHAR* fileName) = 0;
    virtual BOOL MoveFileExW(const WCHAR* existingFileName, const WCHAR* newFileName,
                             DWORD flags) = 0;
    virtual DWORD GetFileAttributesW(const WCHAR* fileName) = 0;
    virtual DWORD GetFullPathNameW(const WCHAR* fileName, DWORD bufferLength, WCHAR* buffer,
                                   WCHAR** filePart) = 0;

    // Text.
    virtual int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wideText,
                                    int wideLength, char* multiByteText, int multiByteSize,
                                    const char* defaultChar, BOOL* usedDefaultChar) = 0;

    // Environment.
    virtual DWORD GetEnvironmentVariableW(const WCHAR* name, WCHAR* buffer, DWORD size) = 0;
    virtual BOOL SetEnvironmentVariableW(const WCHAR* name, const WCHAR* value) = 0;

    // Processes and jobs.
    virtual DWORD GetModuleFileNameW(HMODULE module, WCHAR* fileName, DWORD size) = 0;
    virtual HANDLE GetStdHandle(DWORD stdHandle) = 0;
    virtual HANDLE CreateJobObjectW(void* securityAttributes, const WCHAR* name) = 0;
    virtual BOOL SetInformationJobObject(HANDLE job, int infoClass, void* info,
                                         DWORD infoLength) = 0;
    virtual BOOL CreateProcessW(const WCHAR* applicationName, WCHAR* commandLine,
                                void* processAttributes, void* threadAttributes,
                                BOOL inheritHandles, DWORD creationFlags, void* environment,
                                const WCHAR* currentDirectory, STARTUPINFOW* startupInfo,
                                PROCESS_INFORMATION* processInformation) = 0;
    virtual BOOL AssignProcessToJobObject(HANDLE job, HANDLE process) = 0;
    virtual BOOL TerminateJobObject(HANDLE job, UINT exitCode) = 0;
    virtual BOOL QueryInformationJobObject(HANDLE job, int infoClass, void* info,
                                           DWORD infoLength, DWORD* returnLength) = 0;
    virtual DWORD ResumeThread(HANDLE thread) = 0;
    virtual DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) = 0;
    virtual BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) = 0;
    virtual BOOL TerminateProcess(HANDLE process, UINT exitCode) = 0;
    virtual HANDLE GetCurrentProcess() = 0;
    virtual void ExitProcess(UINT exitCode) = 0;  // does not return on a real system
    virtual BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess,
                                 HANDLE* targetHandle, DWORD desiredAccess, BOOL inheritHandle,
                                 DWORD options) = 0;
    virtual void Sleep(DWORD milliseconds) = 0;

    // The console.
    virtual BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) = 0;
    virtual DWORD GetConsoleProcessList(DWORD* processList, DWORD processCount) = 0;

    // Finding a program as CreateProcessW finds the first token of a line.
    virtual UINT GetSystemDirectoryW(WCHAR* buffer, UINT size) = 0;
    virtual UINT GetWindowsDirectoryW(WCHAR* buffer, UINT size) = 0;
    virtual DWORD SearchPathW(const WCHAR* path, const WCHAR* fileName, const WCHAR* extension,
                              DWORD bufferLength, WCHAR* buffer, WCHAR** filePart) = 0;

    // Clock and identity.
    virtual ULONGLONG GetTickCount64() = 0;
    virtual DWORD GetCurrentProcessId() = 0;
};

// The build's own implementation (kernel32 on Windows, the POSIX layer elsewhere).
Api& systemApi();

// The implementation the free functions below use. Tests install a fake with
// ScopedApi; everything else uses systemApi().
Api& api();

class ScopedApi {
public:
    explicit ScopedApi(Api& replacement);
    ~ScopedApi();
    ScopedApi(const ScopedApi&) = delete;
    ScopedApi& operator=(const ScopedApi&) = delete;

private:
    Api* previous_;
};

inline DWORD GetLastError() { return api().GetLastError(); }
inline void SetLastError(DWORD code) { api().SetLastError(code); }

inline HANDLE CreateFileW(const WCHAR* fileName, DWORD desiredAccess, DWORD shareMode,
                          void* securityAttributes, DWORD creationDisposition,
                          DWORD flagsAndAttributes, HANDLE templateFile) {
    return api().CreateFileW(fileName, desiredAccess, shareMode, securityAttributes,
                             creationDisposition, flagsAndAttributes, templateFile);
}
inline BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
                      void* overlapped) {
    return api().WriteFile(file, buffer, bytesToWrite, bytesWritten, overlapped);
}
inline BOOL FlushFileBuffers(HANDLE file) { return api().FlushFileBuffers(file); }
inline BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead,
                     void* overlapped) {
    return api().ReadFile(file, buffer, bytesToRead, bytesRead, overlapped);
}
inline BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
    return api().GetFileSizeEx(file, size);
}
inline DWORD GetFileType(HANDLE file) { return api().GetFileType(file); }
inline BOOL CloseHandle(HANDLE object) { return api().CloseHandle(object); }
inline BOOL DeleteFileW(const WCHAR* fileName) { return api().DeleteFileW(fileName); }
inline BOOL MoveFileExW(const WCHAR* existingFileName, const WCHAR* newFileName, DWORD flags) {
    return api().MoveFileExW(existingFileName, newFileName, flags);
}
inline DWORD GetFileAttributesW(const WCHAR* fileName) { return api().GetFileAttributesW(fileName); }
inline DWORD GetFullPathNameW(const WCHAR* fileName, DWORD bufferLength, WCHAR* buffer,
                              WCHAR** filePart) {
    return api().GetFullPathNameW(fileName, bufferLength, buffer, filePart);
}

inline int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wideText, int wideLength,
                               char* multiByteText, int multiByteSize, const char* defaultChar,
                               BOOL* usedDefaultChar) {
    return api().WideCharToMultiByte(codePage, flags, wideText, wideLength, multiByteText,
                                     multiByteSize, defaultChar, usedDefaultChar);
}

inline DWORD GetEnvironmentVariableW(const WCHAR* name, WCHAR* buffer, DWORD size) {
    return api().GetEnvironmentVariableW(name, buffer, size);
}
inline BOOL SetEnvironmentVariableW(const WCHAR* name, const WCHAR* value) {
    return api().SetEnvironmentVariableW(name, value);
}

inline DWORD GetModuleFileNameW(HMODULE module, WCHAR* fileName, DWORD size) {
    return api().GetModuleFileNameW(module, fileName, size);
}
inline HANDLE GetStdHandle(DWORD stdHandle) { return api().GetStdHandle(stdHandle); }
inline HANDLE CreateJobObjectW(void* securityAttributes, const WCHAR* name) {
    return api().CreateJobObjectW(securityAttributes, name);
}
inline BOOL SetInformationJobObject(HANDLE job, int infoClass, void* info, DWORD infoLength) {
    return api().SetInformationJobObject(job, infoClass, info, infoLength);
}
inline BOOL CreateProcessW(const WCHAR* applicationName, WCHAR* commandLine,
                           void* processAttributes, void* threadAttributes, BOOL inheritHandles,
                           DWORD creationFlags, void* environment, const WCHAR* currentDirectory,
                           STARTUPINFOW* startupInfo, PROCESS_INFORMATION* processInformation) {
    return api().CreateProcessW(applicationName, commandLine, processAttributes,
                                threadAttributes, inheritHandles, creationFlags, environment,
                                currentDirectory, startupInfo, processInformation);
}
inline BOOL AssignProcessToJobObject(HANDLE job, HANDLE process) {
    return api().AssignProcessToJobObject(job, process);
}
inline BOOL TerminateJobObject(HANDLE job, UINT exitCode) {
    return api().TerminateJobObject(job, exitCode);
}
inline BOOL QueryInformationJobObject(HANDLE job, int infoClass, void* info, DWORD infoLength,
                                      DWORD* returnLength) {
    return api().QueryInformationJobObject(job, infoClass, info, infoLength, returnLength);
}
inline DWORD ResumeThread(HANDLE thread) { return api().ResumeThread(thread); }
inline DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    return api().WaitForSingleObject(object, milliseconds);
}
inline BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
    return api().GetExitCodeProcess(process, exitCode);
}
inline BOOL TerminateProcess(HANDLE process, UINT exitCode) {
    return api().TerminateProcess(process, exitCode);
}
inline HANDLE GetCurrentProcess() { return api().GetCurrentProcess(); }
inline void ExitProcess(UINT exitCode) { api().ExitProcess(exitCode); }
inline BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess,
                            HANDLE* targetHandle, DWORD desiredAccess, BOOL inheritHandle,
                            DWORD options) {
    return api().DuplicateHandle(sourceProcess, sourceHandle, targetProcess, targetHandle,
                                 desiredAccess, inheritHandle, options);
}
inline void Sleep(DWORD milliseconds) { api().Sleep(milliseconds); }

inline BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
    return api().SetConsoleCtrlHandler(handler, add);
}
inline DWORD GetConsoleProcessList(DWORD* processList, DWORD processCount) {
    return api().GetConsoleProcessList(processList, processCount);
}

inline UINT GetSystemDirectoryW(WCHAR* buffer, UINT size) {
    return api().GetSystemDirectoryW(buffer, size);
}
inline UINT GetWindowsDirectoryW(WCHAR* buffer, UINT size) {
    return api().GetWindowsDirectoryW(buffer, size);
}
inline DWORD SearchPathW(const WCHAR* path, const WCHAR* fileName, const WCHAR* extension,
                         DWORD bufferLength, WCHAR* buffer, WCHAR** filePart) {
    return api().SearchPathW(path, fileName, extension, bufferLength, buffer, filePart);
}

inline ULONGLONG GetTickCount64() { return api().GetTickCount64(); }
inline DWORD GetCurrentProcessId() { return api().GetCurrentProcessId(); }

}  // namespace win32
