// Processes and jobs on POSIX (Linux).
//
// A process started by CreateProcessW is forked at once and, when it is
// created suspended, held before exec until ResumeThread: it blocks reading
// one byte from a pipe. Every child gets its own process group and is killed
// when the helper dies (PR_SET_PDEATHSIG). A job makes the helper a child
// subreaper, so that every process the child leaves behind stays a descendant
// of the helper; closing a kill-on-close job kills the job's process groups
// and then every remaining descendant, and reaps them until none is left.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/command_line_split.h"
#include "platform/native_text.h"
#include "platform/posix/posix_api.h"

extern char** environ;

namespace posix {
namespace {

class JobObject;

// One child process, shared by its process handle, its thread handle and the
// job it belongs to.
struct Child {
    pid_t pid = -1;
    // The helper's ends of the hold pipe while the child waits before exec.
    // The helper keeps the read end too, so that the resume write can never
    // meet a pipe without reader.
    int holdRead = -1;
    int holdWrite = -1;
    bool reaped = false;
    int status = 0;
    bool terminated = false;  // TerminateProcess killed it
    UINT terminateCode = 0;
    JobObject* job = nullptr;

    ~Child() { releaseHold(); }

    bool held() const { return holdWrite >= 0; }
    void releaseHold() {
        if (holdWrite >= 0) ::close(holdWrite);
        if (holdRead >= 0) ::close(holdRead);
        holdWrite = holdRead = -1;
    }
};

// Every child started and not yet forgotten, so that whoever reaps a child
// (its wait, or a job being closed) keeps the status for its handles.
std::map<pid_t, std::weak_ptr<Child>>& children() {
    static std::map<pid_t, std::weak_ptr<Child>> table;
    return table;
}

void noteReaped(pid_t pid, int status) {
    auto& table = children();
    const auto found = table.find(pid);
    if (found == table.end()) return;
    if (const std::shared_ptr<Child> child = found->second.lock()) {
        child->reaped = true;
        child->status = status;
    }
    table.erase(found);
}

// Reaps the child if it has ended (or, when blocking, once it ends). False
// with the last error set when waiting fails.
bool reap(Child& child, bool block) {
    if (child.reaped) return true;
    int status = 0;
    pid_t answer;
    do {
        answer = ::waitpid(child.pid, &status, block ? 0 : WNOHANG);
    } while (answer < 0 && errno == EINTR);
    if (answer < 0) {
        setLastErrorFromErrno();
        return false;
    }
    if (answer == child.pid) noteReaped(child.pid, status);
    return true;
}

DWORD exitCodeOf(const Child& child) {
    if (WIFEXITED(child.status)) return static_cast<DWORD>(WEXITSTATUS(child.status));
    if (WIFSIGNALED(child.status)) {
        const int signal = WTERMSIG(child.status);
        // TerminateProcess gives the code it was asked for, as on Windows.
        if (child.terminated && signal == SIGKILL) return child.terminateCode;
        return 128u + static_cast<DWORD>(signal);
    }
    return STILL_ACTIVE;
}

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
    // A child whose thread handle goes without being resumed stays held until
    // it is killed, as a suspended process does.
    bool close() override {
        child().releaseHold();
        return true;
    }
};

// A standard stream of the helper (descriptor 0, 1 or 2).
class StdStreamObject final : public HandleObject {
public:
    explicit StdStreamObject(int fd) : fd_(fd) {}
    int fd() const { return fd_; }
    bool close() override {
        if (::close(fd_) != 0) {
            setLastErrorFromErrno();
            return false;
        }
        return true;
    }

private:
    int fd_;
};

// --- The process tree --------------------------------------------------------

struct ProcessEntry {
    pid_t pid;
    pid_t parent;
    pid_t group;
};

bool parseStat(const char* text, ProcessEntry& entry) {
    // "pid (name) state ppid pgrp ...": the name may hold anything, so the
    // fields are counted from the last closing parenthesis.
    const char* close = std::strrchr(text, ')');
    if (close == nullptr) return false;
    char state = 0;
    long parent = 0;
    long group = 0;
    if (std::sscanf(close + 1, " %c %ld %ld", &state, &parent, &group) != 3) return false;
    entry.parent = static_cast<pid_t>(parent);
    entry.group = static_cast<pid_t>(group);
    return true;
}

std::vector<ProcessEntry> allProcesses() {
    std::vector<ProcessEntry> processes;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return processes;
    while (const dirent* item = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(item->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;  // ended meanwhile
        char text[1024];
        const ssize_t length = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (length <= 0) continue;
        text[length] = '\0';
        ProcessEntry entry{static_cast<pid_t>(pid), 0, 0};
        if (parseStat(text, entry)) processes.push_back(entry);
    }
    ::closedir(proc);
    return processes;
}

// The helper's descendants (zombies included), leaving out the subtrees of
// children that were started outside the given job.
std::vector<ProcessEntry> descendants(const JobObject* job) {
    const std::vector<ProcessEntry> processes = allProcesses();
    std::multimap<pid_t, const ProcessEntry*> byParent;
    for (const ProcessEntry& entry : processes) byParent.emplace(entry.parent, &entry);

    std::set<pid_t> outside;
    for (const auto& [pid, weak] : children()) {
        const std::shared_ptr<Child> child = weak.lock();
        if (child && !child->reaped && child->job != job) outside.insert(pid);
    }

    std::vector<ProcessEntry> found;
    std::vector<pid_t> pending{::getpid()};
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        const auto range = byParent.equal_range(parent);
        for (auto it = range.first; it != range.second; ++it) {
            const ProcessEntry& entry = *it->second;
            if (outside.count(entry.pid) != 0) continue;
            found.push_back(entry);
            pending.push_back(entry.pid);
        }
    }
    return found;
}

// Whether the helper has any child, running or ended and not yet reaped.
bool hasChildren() {
    siginfo_t info{};
    int answer;
    do {
        answer = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    } while (answer < 0 && errno == EINTR);
    return answer == 0 || errno != ECHILD;
}

void pauseBriefly() {
    const timespec pause{0, 1000000};  // 1 ms
    ::nanosleep(&pause, nullptr);
}

// --- Jobs ---------------------------------------------------------------------

class JobObject final : public HandleObject {
public:
    DWORD limitFlags = 0;
    std::vector<std::shared_ptr<Child>> members;

    ~JobObject() override {
        for (const std::shared_ptr<Child>& member : members) member->job = nullptr;
    }

    bool close() override {
        if ((limitFlags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0) endEveryProcess();
        return true;
    }

private:
    bool isMemberGroup(pid_t group) const {
        for (const std::shared_ptr<Child>& member : members) {
            if (member->pid == group) return true;
        }
        return false;
    }

    void endEveryProcess() {
        // The members' groups first. The pid of a child not yet reaped cannot
        // have been reused, so its group is still the one it made.
        for (const std::shared_ptr<Child>& member : members) {
            if (!member->reaped) ::kill(-member->pid, SIGKILL);
        }
        // Then every descendant that remains, also one that moved to a session
        // or group of its own, until a scan finds none. Killed processes whose
        // parents die as well come back to the helper, the subreaper, and are
        // reaped here.
        const pid_t self = ::getpid();
        for (;;) {
            // Every descendant comes from a child of the helper: with no child
            // left (not even one to reap), there is nothing to look for.
            if (!hasChildren()) break;
            const std::vector<ProcessEntry> remaining = descendants(this);
            if (remaining.empty()) break;
            bool reapedOne = false;
            for (const ProcessEntry& entry : remaining) {
                if (entry.group != self && isMemberGroup(entry.group)) ::kill(-entry.group, SIGKILL);
                ::kill(entry.pid, SIGKILL);
            }
            for (const ProcessEntry& entry : remaining) {
                if (entry.parent != self) continue;
                int status = 0;
                if (::waitpid(entry.pid, &status, WNOHANG) == entry.pid) {
                    noteReaped(entry.pid, status);
                    reapedOne = true;
                }
            }
            if (!reapedOne) pauseBriefly();
        }
    }
};

// --- Finding the program ----------------------------------------------------------

// Whether the path names a file that exec can start; otherwise the Win32 error.
DWORD checkProgram(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return win32ErrorFromErrno(errno);
    if (!S_ISREG(info.st_mode) || ::access(path.c_str(), X_OK) != 0) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

// The program's path as execvp finds it: a name holding a slash is used as
// it is; any other name is looked up in each directory of PATH in order
// (/bin:/usr/bin when PATH is not set), and when no directory holds an
// executable file of that name, a file of that name that cannot be executed
// makes the answer "access denied". Unlike execvp, an empty entry of PATH is
// skipped rather than taken for the current directory: a bare name is never
// looked up there.
bool findProgram(const std::string& name, std::string& path, DWORD& error) {
    if (name.empty()) {
        error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    if (name.find('/') != std::string::npos) {
        path = name;
        error = checkProgram(path);
        return error == ERROR_SUCCESS;
    }
    const char* variable = std::getenv("PATH");
    const std::string directories = variable != nullptr ? variable : "/bin:/usr/bin";
    error = ERROR_FILE_NOT_FOUND;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = directories.find(':', start);
        const std::string directory = directories.substr(
            start, end == std::string::npos ? std::string::npos : end - start);
        if (!directory.empty()) {
            const std::string candidate = directory + "/" + name;
            const DWORD answer = checkProgram(candidate);
            if (answer == ERROR_SUCCESS) {
                path = candidate;
                return true;
            }
            if (answer == ERROR_ACCESS_DENIED) error = ERROR_ACCESS_DENIED;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// The descriptor a standard handle given to CreateProcessW stands for, or -1
// (null, invalid, or not a stream of ours): the child then has none there.
int descriptorOf(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return -1;
    const StdStreamObject* stream = lookupHandleAs<StdStreamObject>(handle);
    return stream == nullptr ? -1 : stream->fd();
}

// In the forked child, before exec: only async-signal-safe calls from here on.
[[noreturn]] void runChild(pid_t parent, int holdRead, int holdWrite, bool suspended,
                           const int (&streams)[3], const char* path, char* const* argv) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The helper may have died before the line above took effect.
    if (::getppid() != parent) ::_exit(127);

    ::close(holdWrite);
    if (suspended) {
        char go = 0;
        ssize_t answer;
        do {
            answer = ::read(holdRead, &go, 1);
        } while (answer < 0 && errno == EINTR);
        // Never resumed: stay held until killed, by the job or with the helper.
        if (answer != 1) {
            for (;;) ::pause();
        }
    }

    // The standard streams: first out of the way of each other, then in place.
    int sources[3];
    for (int target = 0; target < 3; ++target) {
        sources[target] = streams[target];
        if (sources[target] >= 0 && sources[target] != target) {
            sources[target] = ::fcntl(sources[target], F_DUPFD_CLOEXEC, 3);
        }
    }
    for (int target = 0; target < 3; ++target) {
        if (sources[target] < 0) {
            ::close(target);
        } else if (sources[target] != target) {
            if (::dup2(sources[target], target) < 0) ::_exit(127);
        } else {
            ::fcntl(target, F_SETFD, 0);
        }
    }

    ::execve(path, argv, environ);
    ::_exit(127);  // as a shell reports a program it could not start
}

}  // namespace

DWORD PosixApi::GetModuleFileNameW(HMODULE module, WCHAR* fileName, DWORD size) {
    if (module != nullptr) {
        setLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    std::string bytes(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", bytes.data(), bytes.size());
        if (length < 0) {
            setLastErrorFromErrno();
            return 0;
        }
        if (static_cast<std::size_t>(length) < bytes.size()) {
            bytes.resize(static_cast<std::size_t>(length));
            break;
        }
        bytes.resize(bytes.size() * 2);
    }
    const std::u16string path = platform::bytesToWide(bytes);
    if (size == 0) {
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() >= size) {
        // Cut to the buffer, terminating NUL included, as Windows does.
        path.copy(fileName, size - 1);
        fileName[size - 1] = u'\0';
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    path.copy(fileName, path.size());
    fileName[path.size()] = u'\0';
    return static_cast<DWORD>(path.size());
}

HANDLE PosixApi::GetStdHandle(DWORD stdHandle) {
    int fd;
    switch (stdHandle) {
        case STD_INPUT_HANDLE: fd = 0; break;
        case STD_OUTPUT_HANDLE: fd = 1; break;
        case STD_ERROR_HANDLE: fd = 2; break;
        default: setLastError(ERROR_INVALID_HANDLE); return INVALID_HANDLE_VALUE;
    }
    // A process without that stream has no handle for it.
    if (::fcntl(fd, F_GETFD) < 0) return nullptr;
    static HANDLE handles[3] = {nullptr, nullptr, nullptr};
    if (handles[fd] == nullptr || lookupHandleAs<StdStreamObject>(handles[fd]) == nullptr) {
        handles[fd] = registerHandle(std::make_unique<StdStreamObject>(fd));
    }
    return handles[fd];
}

HANDLE PosixApi::CreateJobObjectW(void*, const WCHAR* name) {
    if (name != nullptr) {
        setLastError(ERROR_NOT_SUPPORTED);  // named jobs are not needed here
        return nullptr;
    }
    // Every process the job's members leave behind is re-parented to the
    // helper, so that closing the job can find it.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        setLastErrorFromErrno();
        return nullptr;
    }
    return registerHandle(std::make_unique<JobObject>());
}

BOOL PosixApi::SetInformationJobObject(HANDLE job, int infoClass, void* info, DWORD infoLength) {
    JobObject* object = lookupHandleAs<JobObject>(job);
    if (object == nullptr) {
        setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (infoClass != JobObjectExtendedLimitInformation || info == nullptr ||
        infoLength != sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    std::memcpy(&limits, info, sizeof limits);
    // Kill-on-close is the one limit this layer provides.
    if ((limits.BasicLimitInformation.LimitFlags & ~JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0) {
        setLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    object->limitFlags = limits.BasicLimitInformation.LimitFlags;
    return TRUE;
}

BOOL PosixApi::CreateProcessW(const WCHAR* applicationName, WCHAR* commandLine, void*, void*,
                              BOOL, DWORD creationFlags, void* environment,
                              const WCHAR* currentDirectory, STARTUPINFOW* startupInfo,
                              PROCESS_INFORMATION* processInformation) {
    // The program comes from the command line, the environment and the
    // directory are the helper's own: the only way this layer starts children.
    if (applicationName != nullptr || environment != nullptr || currentDirectory != nullptr ||
        (creationFlags & ~(CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT)) != 0) {
        setLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (commandLine == nullptr || processInformation == nullptr) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    // Back into arguments by the Windows rules, then to the file system's bytes.
    const std::vector<std::u16string> wide = platform::splitCommandLine(commandLine);
    std::vector<std::string> arguments;
    arguments.reserve(wide.size());
    for (const std::u16string& argument : wide) arguments.push_back(platform::wideToBytes(argument));
    if (arguments.empty()) arguments.emplace_back();

    std::string path;
    DWORD error = ERROR_SUCCESS;
    if (!findProgram(arguments[0], path, error)) {
        setLastError(error);
        return FALSE;
    }
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int streams[3] = {0, 1, 2};
    if (startupInfo != nullptr && (startupInfo->dwFlags & STARTF_USESTDHANDLES) != 0) {
        streams[0] = descriptorOf(startupInfo->hStdInput);
        streams[1] = descriptorOf(startupInfo->hStdOutput);
        streams[2] = descriptorOf(startupInfo->hStdError);
    }

    int hold[2];
    if (::pipe2(hold, O_CLOEXEC) != 0) {
        setLastErrorFromErrno();
        return FALSE;
    }
    auto child = std::make_shared<Child>();
    child->holdRead = hold[0];
    child->holdWrite = hold[1];

    const pid_t parent = ::getpid();
    const bool suspended = (creationFlags & CREATE_SUSPENDED) != 0;
    const pid_t pid = ::fork();
    if (pid < 0) {
        setLastErrorFromErrno();
        return FALSE;  // the hold pipe closes with the child record
    }
    if (pid == 0) runChild(parent, hold[0], hold[1], suspended, streams, path.c_str(), argv.data());

    // Also here, so that the group exists whichever of the two runs first.
    ::setpgid(pid, pid);
    child->pid = pid;
    if (!suspended) child->releaseHold();
    children()[pid] = child;

    processInformation->hProcess = registerHandle(std::make_unique<ProcessObject>(child));
    processInformation->hThread = registerHandle(std::make_unique<ThreadObject>(child));
    processInformation->dwProcessId = static_cast<DWORD>(pid);
    processInformation->dwThreadId = static_cast<DWORD>(pid);
    return TRUE;
}

BOOL PosixApi::AssignProcessToJobObject(HANDLE job, HANDLE process) {
    JobObject* jobObject = lookupHandleAs<JobObject>(job);
    ProcessObject* processObject = lookupHandleAs<ProcessObject>(process);
    if (jobObject == nullptr || processObject == nullptr) {
        setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Child& child = processObject->child();
    reap(child, false);
    if (child.job != nullptr || child.reaped) {
        setLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    child.job = jobObject;
    jobObject->members.push_back(processObject->shared());
    return TRUE;
}

DWORD PosixApi::ResumeThread(HANDLE thread) {
    ThreadObject* object = lookupHandleAs<ThreadObject>(thread);
    if (object == nullptr) {
        setLastError(ERROR_INVALID_HANDLE);
        return RESUME_THREAD_FAILED;
    }
    Child& child = object->child();
    if (!child.held()) return 0;  // already running
    ssize_t answer;
    do {
        answer = ::write(child.holdWrite, "r", 1);
    } while (answer < 0 && errno == EINTR);
    if (answer != 1) {
        setLastErrorFromErrno();
        return RESUME_THREAD_FAILED;
    }
    child.releaseHold();
    return 1;  // the previous suspend count
}

DWORD PosixApi::WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    ChildHandle* handle = lookupHandleAs<ChildHandle>(object);
    if (handle == nullptr) {
        setLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    Child& child = handle->child();
    if (milliseconds == INFINITE) return reap(child, true) ? WAIT_OBJECT_0 : WAIT_FAILED;
    const ULONGLONG deadline = GetTickCount64() + milliseconds;
    for (;;) {
        if (!reap(child, false)) return WAIT_FAILED;
        if (child.reaped) return WAIT_OBJECT_0;
        if (GetTickCount64() >= deadline) return WAIT_TIMEOUT;
        pauseBriefly();
    }
}

BOOL PosixApi::GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
    ProcessObject* object = lookupHandleAs<ProcessObject>(process);
    if (object == nullptr || exitCode == nullptr) {
        setLastError(object == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Child& child = object->child();
    if (!reap(child, false)) return FALSE;
    *exitCode = child.reaped ? exitCodeOf(child) : STILL_ACTIVE;
    return TRUE;
}

BOOL PosixApi::TerminateProcess(HANDLE process, UINT exitCode) {
    if (process == CURRENT_PROCESS_HANDLE) {
        // Ends at once: no exit handlers, no flushing of the standard streams.
        ::_exit(static_cast<int>(exitCode & 0xFF));
    }
    ProcessObject* object = lookupHandleAs<ProcessObject>(process);
    if (object == nullptr) {
        setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Child& child = object->child();
    reap(child, false);
    if (child.reaped) {
        setLastError(ERROR_ACCESS_DENIED);  // it has ended already
        return FALSE;
    }
    if (!child.terminated) {
        child.terminated = true;
        child.terminateCode = exitCode;
    }
    if (::kill(child.pid, SIGKILL) != 0) {
        setLastErrorFromErrno();
        return FALSE;
    }
    return TRUE;
}

}  // namespace posix
