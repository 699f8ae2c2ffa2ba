// The host build's implementation of the seam: our own small layer over POSIX
// that gives each call the Win32 meaning the program relies on, including the
// last-error code Windows leaves in the same situation.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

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

// As setLastErrorFromErrno for a fork that failed: EAGAIN there is a lack of
// resources (the process limit), which Windows reports as
// ERROR_NO_SYSTEM_RESOURCES, not the sharing violation EAGAIN is for a lock.
DWORD setLastErrorFromForkErrno();

// As win32ErrorFromErrno for an error of a call on the path. Windows tells a
// missing file (ERROR_FILE_NOT_FOUND) from a missing directory on the way to
// it (ERROR_PATH_NOT_FOUND) where POSIX answers ENOENT for both; the path's
// parent decides which one it is.
DWORD win32ErrorFromPathErrno(int errnoValue, const std::string& path);

// Sets the last error from errno for a call on the path and returns it.
DWORD setLastErrorFromPathErrno(const std::string& path);

// A NUL-terminated UTF-16 path at the seam as the bytes the file system sees.
std::string nativePath(const WCHAR* path);

// The directory that holds the last component of the path ("." for a bare
// name; trailing separators are not a component).
std::string directoryOf(const std::string& path);

// A read-only descriptor of that directory, for an fsync that makes its
// entries durable; -1 with errno set when it cannot be opened.
int openDirectoryOf(const std::string& path);

// A descriptor (or -1) closed when the object goes, unless released first.
// For descriptors whose close tells nothing (read-only ones).
class Descriptor {
public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();
    int get() const { return descriptor_; }
    int release() {
        const int descriptor = descriptor_;
        descriptor_ = -1;
        return descriptor;
    }

private:
    int descriptor_;
};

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
    DWORD GetFileAttributesW(const WCHAR* fileName) override;
    DWORD GetFullPathNameW(const WCHAR* fileName, DWORD bufferLength, WCHAR* buffer,
                           WCHAR** filePart) override;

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
    BOOL TerminateJobObject(HANDLE job, UINT exitCode) override;
    BOOL QueryInformationJobObject(HANDLE job, int infoClass, void* info, DWORD infoLength,
                                   DWORD* returnLength) override;
    DWORD ResumeThread(HANDLE thread) override;
    DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) override;
    BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) override;
    BOOL TerminateProcess(HANDLE process, UINT exitCode) override;
    HANDLE GetCurrentProcess() override;
    [[noreturn]] void ExitProcess(UINT exitCode) override;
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
};

// The pseudo handle that GetCurrentProcess answers, as on Windows.
inline HANDLE const CURRENT_PROCESS_HANDLE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

// --- Processes and jobs ---------------------------------------------------------
//
// The pieces that the files of processes and jobs share: the child records
// (posix_children.cpp), the scan of the process tree (posix_process_tree.cpp),
// the terminal hand-off (posix_terminal.cpp), the guardian (posix_guardian.cpp),
// the job (posix_job.cpp), and the start of a child (posix_create_process.cpp).

class JobObject;

// What a child created suspended is started with once it is resumed: the
// program, its arguments, and the helper's own copies of the streams it is
// given (-1: none), so that the caller may close its handles meanwhile.
struct ChildLaunch {
    std::string path;
    std::vector<std::string> arguments;
    int streams[3] = {-1, -1, -1};

    ChildLaunch() = default;
    ChildLaunch(const ChildLaunch&) = delete;
    ChildLaunch& operator=(const ChildLaunch&) = delete;
    ~ChildLaunch();
};

// One child process, shared by its process handle, its thread handle and the
// job it belongs to. A child created suspended is not a process yet: it is
// started (pid set) when it is resumed, so that none of its code can run
// before then, and until then it is only its launch (none once its thread
// handle is closed: it can never run).
struct Child {
    pid_t pid = -1;
    std::unique_ptr<ChildLaunch> launch;
    bool reaped = false;
    int status = 0;
    bool terminated = false;  // TerminateProcess killed it
    UINT terminateCode = 0;
    JobObject* job = nullptr;
    bool guarded = false;  // its job's guardian knows its group

    bool started() const { return pid > 0; }
    // A child that was never started ends as a process killed with SIGKILL.
    void endUnstarted();
};

// Starts the child from its launch: the process gets its own group, dies with
// the helper, and, before any of its code runs, is known to the guardian of
// its job and holds the terminal's foreground when its job lends it. False
// with the last error set when it cannot be started so.
bool startChild(const std::shared_ptr<Child>& child);

// Every child started and not yet forgotten, so that whoever reaps a child
// (its wait, or a job being closed) keeps the status for its handles.
std::map<pid_t, std::weak_ptr<Child>>& children();

// Keeps the status of the child with that pid, if it is one of ours, and
// forgets it.
void noteReaped(pid_t pid, int status);

// Reaps the child if it has ended (or, when blocking, once it ends). False
// with the last error set when waiting fails. A waiter (relayStops) also
// learns of the child's stops and passes them on to the helper.
bool reap(Child& child, bool block, bool relayStops = false);

// The process and thread handles of a child.
class ChildHandle : public HandleObject {
public:
    explicit ChildHandle(std::shared_ptr<Child> child) : child_(std::move(child)) {}
    Child& child() { return *child_; }
    const std::shared_ptr<Child>& shared() const { return child_; }

private:
    std::shared_ptr<Child> child_;
};

class ProcessObject final : public ChildHandle {
public:
    using ChildHandle::ChildHandle;
    bool close() override { return true; }
};

class ThreadObject final : public ChildHandle {
public:
    using ChildHandle::ChildHandle;
    // A child whose thread handle goes without being resumed can never run:
    // it stays a suspended process until it is terminated or its job ends it.
    bool close() override {
        child().launch.reset();
        return true;
    }
};

// Waits a millisecond, between two looks at processes that may have ended.
void pauseBriefly();

// One process of the system, as the process tree lists it.
struct ProcessEntry {
    pid_t pid;
    pid_t parent;
    pid_t group;
};

// The helper's descendants (zombies included), leaving out the subtrees of
// children that were started outside the given job, and the guardians.
std::vector<ProcessEntry> descendants(const JobObject* job);

// The process with that pid as /proc lists it now; false when it has gone.
bool readProcessEntry(pid_t pid, ProcessEntry& entry);

// Whether the helper has a child other than a guardian, running or ended and
// not yet reaped.
bool hasChildrenBesidesGuardians();

// Kills the processes a scan found (descendants() order: a parent before its
// children), each only while it is still the helper's descendant, and for each
// also its group when isJobGroup says the group is one of the job's. Through
// pidfds, so that a pid reused since the scan is never signalled; as found on
// a kernel without them (or while usePidfds(false) holds).
void killFound(const std::vector<ProcessEntry>& found, const std::function<bool(pid_t)>& isJobGroup);

// Whether killFound may use pidfds (by default, where the kernel has them).
void usePidfds(bool use);

// Makes the group the foreground of the terminal on the helper's standard
// input; false when that fails.
bool setForeground(pid_t group);

// Whether the helper's standard input is a terminal whose foreground is the
// helper's own process group: only then is the terminal the helper's to lend.
bool holdsTerminal();

// Passes a stop of a direct child by job control on to the helper.
void relayStop(Child& child, int signal);

// The guardians: children of the helper that belong to no job. A job's close
// kills its guardian without waiting for it to end; it is reaped later without
// blocking, or at the latest when the helper exits (by then it has long
// ended), so that it never lasts as a zombie.
struct GuardianRegistry {
    std::set<pid_t> running;  // guarding a job still open
    std::set<pid_t> ending;   // killed, not yet reaped

    GuardianRegistry() = default;
    GuardianRegistry(const GuardianRegistry&) = delete;
    GuardianRegistry& operator=(const GuardianRegistry&) = delete;
    ~GuardianRegistry();

    bool contains(pid_t pid) const { return running.count(pid) != 0 || ending.count(pid) != 0; }
    // Reaps, without blocking, the guardians that were killed.
    void reapEnded();
};

GuardianRegistry& guardians();

// The helper's side of a kill-on-close job's guardian: the process and both
// ends of its pipe (the read end too, so that a write never meets a pipe
// without reader).
class Guardian {
public:
    Guardian() = default;
    Guardian(const Guardian&) = delete;
    Guardian& operator=(const Guardian&) = delete;
    ~Guardian() { closePipe(); }

    bool running() const { return pid_ > 0; }
    // The end of the pipe that groups are written to, -1 when not running.
    int groupsInput() const { return write_; }
    // Starts the guardian; false with the last error set when it cannot be.
    bool start();
    // Tells the guardian one more group to kill; false with the last error set.
    bool guard(pid_t group);
    // Ends the guardian without letting it kill anything; it is reaped later
    // (see GuardianRegistry), so that the helper does not wait for its end.
    void stop();

private:
    void closePipe();

    pid_t pid_ = -1;
    int read_ = -1;
    int write_ = -1;
};

class JobObject final : public HandleObject {
public:
    DWORD limitFlags = 0;
    std::vector<std::shared_ptr<Child>> members;

    ~JobObject() override;

    bool killsOnClose() const { return (limitFlags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0; }

    // Takes the child in; false with the last error set when the job cannot
    // keep its promise for it.
    bool add(const std::shared_ptr<Child>& child);
    // Makes the guardian know every member's group when the job kills on
    // close, and ends it when the job no longer does.
    bool protectMembers();

    // The terminal's foreground, lent to the first member's group while the
    // helper holds it.
    void lendTerminal();
    // Whether the member, about to start, should take the foreground itself.
    bool lendsTerminalTo(const Child& member) const;
    // The member took the foreground at its start.
    void noteTerminalLent();
    // A member started: the job has a process again.
    void noteStarted() { ended_ = false; }
    // Where a member starting now writes its group for the guardian to know
    // (4 bytes), or -1 when the job does not kill on close.
    int guardianInput() const { return killsOnClose() ? guardian_.groupsInput() : -1; }
    bool terminalLent() const { return terminalOwner_ > 0; }
    void takeTerminalBack();

    bool close() override;

    // TerminateJobObject: every process of the job ends and is reaped before
    // this returns; the job stays open.
    void terminate() { endEveryProcess(); }
    // The processes of the job that have not been reaped.
    DWORD activeProcesses() const;

private:
    bool isMemberGroup(pid_t group) const;
    void endEveryProcess();

    Guardian guardian_;
    pid_t terminalOwner_ = -1;
    // Every process of the job has been ended and reaped, and none has been
    // started or taken in since: none can have appeared, so an end or a count
    // of the job's processes need not look again.
    bool ended_ = false;  // the helper's group while the terminal is lent
};

}  // namespace posix
