// The start of a child: CreateProcessW with its program search, ResumeThread,
// and the standard handles that a child can be given (GetStdHandle, and
// DuplicateHandle for copies of them).
//
// A process started by CreateProcessW is forked at once and, when it is
// created suspended, held before exec until ResumeThread: it blocks reading
// one byte from a pipe. Every child gets its own process group and is killed
// when the helper dies (PR_SET_PDEATHSIG). The command line is split back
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
[[noreturn]] void runChild(pid_t parent, int holdRead, int holdWrite, bool suspended,
                           const int (&streams)[3], const char* path, char* const* argv);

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
        setLastErrorFromForkErrno();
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

// In the forked child, before exec: only async-signal-safe calls from here on.
[[noreturn]] void runChild(pid_t parent, int holdRead, int holdWrite, bool suspended,
                           const int (&streams)[3], const char* path, char* const* argv) {
    restoreInheritedSignals();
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
