// The start of a child: CreateProcessW with its program search, ResumeThread,
// and the standard handles that a child can be given (GetStdHandle, and
// DuplicateHandle for copies of them).
//
// A child created suspended is not started before ResumeThread: until then it
// is only what it will be started with (its launch), so that none of its code
// can run before it is resumed, and its start can be a vfork, which copies
// nothing of the helper (a fork held before exec would copy the helper's page
// tables and make its pages copy-on-write, for every run). Every child gets
// its own process group and is killed when the helper dies
// (PR_SET_PDEATHSIG); one that joins a kill-on-close job tells the job's
// guardian its group, and takes the terminal's foreground when the job lends
// it, before its program runs (startChild). The command line is split back
// into arguments by the Windows rules (platform/command_line_split.h), and
// the child is kept in a child record (posix_children.cpp) that its handles
// share.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/command_line_split.h"
#include "platform/native_text.h"
#include "platform/posix/inherited_signals.h"
#include "platform/posix/posix_api.h"

extern char** environ;

namespace posix {
namespace {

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

bool programNameComesBack(const WCHAR* commandLine, const std::vector<std::u16string>& split);
bool findProgram(const std::string& name, std::string& path, DWORD& error);
DWORD checkProgram(const std::string& path);
int descriptorOf(HANDLE handle);

// What the started child reports back through the memory it shares with the
// helper until it execs: the errno of the step of its start that failed.
struct StartReport {
    int error = 0;
    bool lent = false;
};

struct StartPlan {
    pid_t parent;
    const ChildLaunch* launch;
    char* const* argv;
    int guardianInput;  // -1: no guardian to tell
    bool lendTerminal;
    volatile StartReport* report;
};

[[noreturn]] void runChild(const StartPlan& plan);

}  // namespace

BOOL PosixApi::CreateProcessW(const WCHAR* applicationName, WCHAR* commandLine, void*, void*,
                              BOOL, DWORD creationFlags, void* environment,
                              const WCHAR* currentDirectory, STARTUPINFOW* startupInfo,
                              PROCESS_INFORMATION* processInformation) {
    // The program comes from the command line, the environment and the
    // directory are the helper's own: the only way this layer starts children.
    if (applicationName != nullptr || environment != nullptr || currentDirectory != nullptr ||
        // No console windows here: CREATE_NO_WINDOW changes nothing.
        (creationFlags & ~(CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW)) != 0) {
        setLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (commandLine == nullptr || processInformation == nullptr) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    // Back into arguments by the Windows rules, then to the file system's bytes.
    const std::vector<std::u16string> wide = platform::splitCommandLine(commandLine);
    if (!programNameComesBack(commandLine, wide)) {
        setLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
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
    int streams[3] = {0, 1, 2};
    if (startupInfo != nullptr && (startupInfo->dwFlags & STARTF_USESTDHANDLES) != 0) {
        streams[0] = descriptorOf(startupInfo->hStdInput);
        streams[1] = descriptorOf(startupInfo->hStdOutput);
        streams[2] = descriptorOf(startupInfo->hStdError);
    }

    // The child's copies of the streams, made now (the caller may close its
    // handles once this returns).
    auto launch = std::make_unique<ChildLaunch>();
    for (int target = 0; target < 3; ++target) {
        if (streams[target] < 0) continue;
        launch->streams[target] = ::fcntl(streams[target], F_DUPFD_CLOEXEC, 3);
        if (launch->streams[target] < 0) {
            setLastErrorFromErrno();
            return FALSE;
        }
    }
    launch->path = std::move(path);
    launch->arguments = std::move(arguments);

    auto child = std::make_shared<Child>();
    child->launch = std::move(launch);
    if ((creationFlags & CREATE_SUSPENDED) == 0 && !startChild(child)) return FALSE;

    processInformation->hProcess = registerHandle(std::make_unique<ProcessObject>(child));
    processInformation->hThread = registerHandle(std::make_unique<ThreadObject>(child));
    // A suspended child has no process id before it is started.
    processInformation->dwProcessId = static_cast<DWORD>(child->started() ? child->pid : 0);
    processInformation->dwThreadId = processInformation->dwProcessId;
    return TRUE;
}

bool startChild(const std::shared_ptr<Child>& child) {
    JobObject* const job = child->job;
    // The guardian runs before the child does, so that it knows the group
    // should the helper die while the child starts.
    if (job != nullptr && !job->protectMembers()) return false;
    const int guardianInput = job != nullptr ? job->guardianInput() : -1;
    if (job != nullptr && job->killsOnClose() && guardianInput < 0) {
        setLastError(ERROR_GEN_FAILURE);
        return false;
    }

    std::vector<char*> argv;
    argv.reserve(child->launch->arguments.size() + 1);
    for (std::string& argument : child->launch->arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    volatile StartReport report;
    const StartPlan plan{::getpid(),    child->launch.get(), argv.data(), guardianInput,
                         job != nullptr && job->lendsTerminalTo(*child), &report};
    // The helper waits in vfork until the child has exec'd or exited; the
    // child runs on the helper's memory until then, below the helper's stack,
    // and writes nothing that the helper reads after but the report (errno
    // aside, which nothing here reads once vfork has succeeded). No signal
    // handler of the helper can run in it: the helper sets dispositions only
    // (default or ignore), never a handler.
    const pid_t pid = ::vfork();
    if (pid == 0) runChild(plan);
    if (pid < 0) {
        setLastErrorFromForkErrno();
        return false;
    }
    if (report.error != 0) {
        // It ended before its program ran: nothing of it is left but the zombie.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        setLastError(win32ErrorFromErrno(report.error));
        return false;
    }
    child->pid = pid;
    child->launch.reset();
    children()[pid] = child;
    if (job != nullptr) job->noteStarted();
    if (guardianInput >= 0) child->guarded = true;
    if (report.lent) job->noteTerminalLent();
    return true;
}

namespace {

// Whether the program name that the split took from the command line is the
// one the command line was made from. The name runs from its opening quote to
// the next quote, backslashes taken as they are, while a command line quotes
// every argument alike: a quote in a name becomes \" and ends the name early,
// and a name that needs quotes and ends in backslashes has them doubled before
// its closing quote. Either way the name taken ends in a backslash; no Windows
// name holds a quote or ends in one, but a POSIX name can, and would start
// another program.
bool programNameComesBack(const WCHAR* commandLine, const std::vector<std::u16string>& split) {
    return commandLine[0] != u'"' || split.empty() || split.front().empty() ||
           split.front().back() != u'\\';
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

// Whether the path names a file that exec can start; otherwise the Win32 error.
DWORD checkProgram(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return win32ErrorFromErrno(errno);
    if (!S_ISREG(info.st_mode) || ::access(path.c_str(), X_OK) != 0) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

// The descriptor a standard handle given to CreateProcessW stands for, or -1
// (null, invalid, or not a stream of ours): the child then has none there.
int descriptorOf(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return -1;
    const StdStreamObject* stream = lookupHandleAs<StdStreamObject>(handle);
    return stream == nullptr ? -1 : stream->fd();
}

// In the child, before exec, on the helper's memory (vfork): system calls
// only, and nothing written but the report.
[[noreturn]] void runChild(const StartPlan& plan) {
    restoreInheritedSignals();
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The helper may have died before the line above took effect.
    if (::getppid() != plan.parent) ::_exit(127);

    if (plan.guardianInput >= 0) {
        const pid_t group = ::getpid();
        ssize_t answer;
        do {
            answer = ::write(plan.guardianInput, &group, sizeof group);
        } while (answer < 0 && errno == EINTR);
        if (answer != static_cast<ssize_t>(sizeof group)) {
            plan.report->error = answer < 0 ? errno : EIO;
            ::_exit(127);
        }
    }
    if (plan.lendTerminal) plan.report->lent = setForeground(::getpid());

    // The standard streams: the launch's copies are above 2, so none is in
    // the way of another.
    const int (&streams)[3] = plan.launch->streams;
    for (int target = 0; target < 3; ++target) {
        if (streams[target] < 0) {
            ::close(target);
        } else if (::dup2(streams[target], target) < 0) {
            ::_exit(127);
        }
    }

    ::execve(plan.launch->path.c_str(), plan.argv, environ);
    ::_exit(127);  // as a shell reports a program it could not start
}

}  // namespace

DWORD PosixApi::ResumeThread(HANDLE thread) {
    ThreadObject* object = lookupHandleAs<ThreadObject>(thread);
    if (object == nullptr) {
        setLastError(ERROR_INVALID_HANDLE);
        return RESUME_THREAD_FAILED;
    }
    const std::shared_ptr<Child>& child = object->shared();
    if (child->started() || child->reaped) return 0;  // running, or ended
    if (child->launch == nullptr) {
        setLastError(ERROR_INVALID_HANDLE);  // its thread handle was closed
        return RESUME_THREAD_FAILED;
    }
    if (!startChild(child)) return RESUME_THREAD_FAILED;
    return 1;  // the previous suspend count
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

// Standard streams only: the one kind of handle the program duplicates. The
// copy is a descriptor of its own; whether it is inheritable does not matter,
// since CreateProcessW places the streams in the child itself.
BOOL PosixApi::DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess,
                               HANDLE* targetHandle, DWORD, BOOL, DWORD options) {
    if (sourceProcess != CURRENT_PROCESS_HANDLE || targetProcess != CURRENT_PROCESS_HANDLE ||
        targetHandle == nullptr || options != DUPLICATE_SAME_ACCESS) {
        setLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    const StdStreamObject* stream = lookupHandleAs<StdStreamObject>(sourceHandle);
    if (stream == nullptr) {
        setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const int copy = ::fcntl(stream->fd(), F_DUPFD_CLOEXEC, 3);
    if (copy < 0) {
        setLastErrorFromErrno();
        return FALSE;
    }
    *targetHandle = registerHandle(std::make_unique<StdStreamObject>(copy));
    return TRUE;
}

}  // namespace posix
