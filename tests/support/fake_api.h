// A scriptable stand-in for the platform seam, for unit tests.
//
// It keeps files and environment variables in memory, pretends to start
// processes, records every call in order, and fails any chosen call with a
// chosen last error. Install it with `win32::ScopedApi scope(fake);`.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace fake {

using namespace win32;

// What ExitProcess throws, and TerminateProcess of the own process when
// terminateSelfReturns is false: the fake cannot end the test process.
struct ProcessExit {
    UINT exitCode;
};

class FakeApi : public Api {
public:
    struct Call {
        std::string name;    // e.g. "CreateFileW"
        std::string detail;  // the arguments, e.g. "CreateFileW(out.txt, 0x40000000, 0, 2, 0x80000080)"
        HANDLE handle;       // the handle the call was about or answered, when there is one
    };

    // --- Scripting -------------------------------------------------------

    // The occurrence-th call (1 = the next one) of the named function fails:
    // it answers its failure value and leaves `code` as the last error.
    void failCall(const std::string& name, DWORD code, int occurrence = 1);
    // The next WriteFile or ReadFile succeeds but moves one byte less than asked.
    void shortTransfer(const std::string& name, int occurrence = 1);

    std::map<std::u16string, std::string> files;  // path as given -> content
    std::set<std::u16string> directories;         // paths that exist as directories
    std::set<std::u16string> readOnlyFiles;       // files of `files` with the read-only attribute
    std::map<std::u16string, std::u16string> environment;
    std::u16string modulePath = u"C:\\kovi\\kovi-native-helper.exe";
    std::optional<DWORD> moduleFileNameAnswer;  // answer GetModuleFileNameW with this instead
    std::optional<LONGLONG> reportedFileSize;   // GetFileSizeEx answers this size instead
    DWORD fileType = FILE_TYPE_DISK;            // what GetFileType answers for a file handle
    DWORD childExitCode = 0;
    // What the job's basic accounting reports as ActiveProcesses at each query
    // (1 = the first query); none are left by default.
    std::function<DWORD(int query)> activeProcesses = [](int) { return DWORD{0}; };
    // What GetStdHandle answers instead of stdHandle(which), by which.
    std::map<DWORD, HANDLE> stdHandleAnswers;
    // How many processes GetConsoleProcessList finds attached to the console;
    // 0 makes it fail as it does without a console.
    DWORD consoleProcesses = 1;
    // The handler routines SetConsoleCtrlHandler holds, oldest first.
    std::vector<PHANDLER_ROUTINE> ctrlHandlers;
    // Each duplicate handed out by DuplicateHandle, and the handle it copies.
    std::map<HANDLE, HANDLE> duplicates;
    // Runs when the run waits for its child: what the child does (for
    // instance writing its completion file into `files`).
    std::function<void(FakeApi&)> child;
    // Runs at every call, once it is recorded and before the call does
    // anything, with the call's record: lets a test change the state (for
    // instance a file's content) at a chosen point. It must not call the fake.
    std::function<void(FakeApi&, const Call&)> onCall;
    ULONGLONG tickCount = 905;
    DWORD processId = 7;
    // Every CloseHandle leaves this last error, so that a message that took
    // its code from the clean-up close instead of the failing call shows.
    DWORD closeLeavesLastError = 0xC105E;
    bool terminateSelfReturns = true;
    // What GetSystemDirectoryW and GetWindowsDirectoryW answer. SearchPathW
    // finds a name in `files`, under each directory of its search path ("."
    // standing for currentDirectory), or as it stands when it is absolute or
    // no search path is given.
    std::u16string systemDirectory = u"C:\\windows\\system32";
    std::u16string windowsDirectory = u"C:\\windows";
    std::u16string currentDirectory = u"C:\\work";

    // --- What happened ---------------------------------------------------

    std::vector<Call> calls;
    std::vector<std::string> callNames() const;
    // Calls of one name, in order.
    std::vector<Call> callsNamed(const std::string& name) const;
    // Every handle handed out (standard handles and the process pseudo
    // handle aside), and how often each was closed.
    std::map<HANDLE, int> closeCounts;
    // True when every handle handed out was closed exactly once.
    bool everyHandleClosedOnce() const;

    std::optional<STARTUPINFOW> startupInfo;
    std::optional<JOBOBJECT_EXTENDED_LIMIT_INFORMATION> jobLimits;
    DWORD jobLimitsSize = 0;
    int jobInfoClass = 0;
    std::u16string commandLine;  // as CreateProcessW received it
    std::optional<std::u16string> applicationName;  // as CreateProcessW received it; none if null
    DWORD creationFlags = 0;
    BOOL inheritHandles = FALSE;

    // The standard handles that GetStdHandle answers.
    static HANDLE stdHandle(DWORD which);

    // --- The seam ----------------------------------------------------------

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
    DWORD GetFileAttributesW(const WCHAR* fileName) override;
    DWORD GetFullPathNameW(const WCHAR* fileName, DWORD bufferLength, WCHAR* buffer,
                           WCHAR** filePart) override;
    int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wideText, int wideLength,
                            char* multiByteText, int multiByteSize, const char* defaultChar,
                            BOOL* usedDefaultChar) override;
    DWORD GetEnvironmentVariableW(const WCHAR* name, WCHAR* buffer, DWORD size) override;
    BOOL SetEnvironmentVariableW(const WCHAR* name, const WCHAR* value) override;
    DWORD GetModuleFileNameW(HMODULE module, WCHAR* fileName, DWORD size) override;
    HANDLE GetStdHandle(DWORD which) override;
    HANDLE CreateJobObjectW(void* securityAttributes, const WCHAR* name) override;
    BOOL SetInformationJobObject(HANDLE job, int infoClass, void* info,
                                 DWORD infoLength) override;
    BOOL CreateProcessW(const WCHAR* applicationName, WCHAR* commandLine,
                        void* processAttributes, void* threadAttributes, BOOL inheritHandles,
                        DWORD creationFlags, void* environment, const WCHAR* currentDirectory,
                        STARTUPINFOW* startupInfo,
                        PROCESS_INFORMATION* processInformation) override;
    BOOL AssignProcessToJobObject(HANDLE job, HANDLE process) override;
    BOOL TerminateJobObject(HANDLE job, UINT exitCode) override;
    BOOL QueryInformationJobObject(HANDLE job, int infoClass, void* info, DWORD infoLength,
                                   DWORD* returnLength) override;
    DWORD ResumeThread(HANDLE thread) override;
    DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) override;
    BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) override;
    BOOL TerminateProcess(HANDLE process, UINT exitCode) override;
    HANDLE GetCurrentProcess() override;
    void ExitProcess(UINT exitCode) override;
    BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess,
                         HANDLE* targetHandle, DWORD desiredAccess, BOOL inheritHandle,
                         DWORD options) override;
    void Sleep(DWORD milliseconds) override;
    BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) override;
    DWORD GetConsoleProcessList(DWORD* processList, DWORD processCount) override;
    UINT GetSystemDirectoryW(WCHAR* buffer, UINT size) override;
    UINT GetWindowsDirectoryW(WCHAR* buffer, UINT size) override;
    DWORD SearchPathW(const WCHAR* path, const WCHAR* fileName, const WCHAR* extension,
                      DWORD bufferLength, WCHAR* buffer, WCHAR** filePart) override;
    ULONGLONG GetTickCount64() override;
    DWORD GetCurrentProcessId() override;

private:
    enum class Kind { File, Job, Process, Thread, Duplicate };
    struct Object {
        Kind kind;
        std::u16string path;  // files
        DWORD shareMode = 0;
        std::size_t position = 0;
        bool open = true;
    };

    // Records the call; true when it is scripted to fail (the last error is then set).
    bool enter(const std::string& name, const std::string& detail, HANDLE handle = nullptr);
    bool takeShortTransfer(const std::string& name);
    HANDLE newHandle(Object object);
    Object* live(HANDLE handle, Kind kind);

    std::map<std::string, std::vector<std::pair<int, DWORD>>> failures_;  // name -> (occurrence, code)
    std::map<std::string, std::set<int>> shortTransfers_;
    std::map<std::string, int> seen_;
    std::map<HANDLE, Object> objects_;
    std::uintptr_t nextHandle_ = 0x100;
    DWORD lastError_ = 0;
    bool childRan_ = false;
    int jobQueries_ = 0;
};

// Readable text of UTF-16 for messages and call details (ASCII as is,
// everything else as \uXXXX).
std::string narrow(std::u16string_view text);

}  // namespace fake
