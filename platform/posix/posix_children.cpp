// The child records and their reaping, and the calls on a child's handles that
// wait for it, read its exit code and end it.
//
// Every child started by CreateProcessW (posix_create_process.cpp) has one
// record, shared by its handles and its job, and is listed in the table of
// children until it is reaped. Whoever reaps it (its wait, or a job being
// closed, see posix_job.cpp) keeps the status in the record, so that its
// handles still answer after. A wait also learns of the child's stops by job
// control and hands them to the terminal hand-off (relayStop in
// posix_terminal.cpp).
#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/posix_api.h"

namespace posix {

ChildLaunch::~ChildLaunch() {
    for (const int stream : streams) {
        if (stream >= 0) ::close(stream);
    }
}

void Child::endUnstarted() {
    launch.reset();
    reaped = true;
    status = SIGKILL;  // as waitpid reports a process killed by SIGKILL
}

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

bool reap(Child& child, bool block, bool relayStops) {
    if (child.reaped) return true;
    if (!child.started()) {
        // Suspended: it ends only when it is terminated, or by its job.
        if (block) {
            for (;;) ::pause();
        }
        return true;
    }
    const int options = (block ? 0 : WNOHANG) | (relayStops ? WUNTRACED : 0);
    for (;;) {
        int status = 0;
        pid_t answer;
        do {
            answer = ::waitpid(child.pid, &status, options);
        } while (answer < 0 && errno == EINTR);
        if (answer < 0) {
            setLastErrorFromErrno();
            return false;
        }
        if (answer == child.pid && WIFSTOPPED(status)) {
            relayStop(child, WSTOPSIG(status));
            continue;
        }
        if (answer == child.pid) noteReaped(child.pid, status);
        return true;
    }
}

namespace {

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

}  // namespace

DWORD PosixApi::WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    ChildHandle* handle = lookupHandleAs<ChildHandle>(object);
    if (handle == nullptr) {
        setLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    Child& child = handle->child();
    if (milliseconds == INFINITE) return reap(child, true, true) ? WAIT_OBJECT_0 : WAIT_FAILED;
    const ULONGLONG deadline = GetTickCount64() + milliseconds;
    for (;;) {
        if (!reap(child, false, true)) return WAIT_FAILED;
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
    if (!child.started()) {
        child.endUnstarted();
        return TRUE;
    }
    if (::kill(child.pid, SIGKILL) != 0) {
        setLastErrorFromErrno();
        return FALSE;
    }
    return TRUE;
}

}  // namespace posix
