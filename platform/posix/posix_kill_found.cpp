// Killing what a kill-on-close job's close found in the process tree
// (posix_job.cpp, posix_process_tree.cpp).
//
// Between the scan and the signal, a process may end, be reaped by its parent,
// and its pid be taken by a new process that has nothing to do with the job.
// So each process is signalled through a pidfd: the pidfd is opened first and
// holds on to whichever process has the pid at that moment; /proc then tells
// whether that process is still the helper's descendant, read while the pidfd
// shows the process alive (so that the pid cannot have passed on meanwhile);
// and the signal sent through the pidfd reaches that process or none.
//
// A process is the helper's descendant when its parent is the helper or a
// process confirmed before it in the same round; the scan lists a parent
// before its children, and a child whose parent was killed meanwhile has come
// back to the helper, the subreaper. One that cannot be confirmed is left for
// the next round, whose scan sees it as it is then.
//
// A group is killed while a process confirmed in it lives, since a group's id
// stays taken while any process is in it. On a kernel without pidfds (or where
// they are refused) everything is signalled as found, as before.
#include <cerrno>
#include <csignal>
#include <set>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/posix/posix_api.h"

namespace posix {
namespace {

bool pidfdsMissing = false;  // learnt from the first pidfd refused
bool pidfdsAllowed = true;

#ifdef SYS_pidfd_open
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int signalThrough(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}
#else
int openPidfd(pid_t) {
    errno = ENOSYS;
    return -1;
}
int signalThrough(int, int) {
    errno = ENOSYS;
    return -1;
}
#endif

void killAsFound(const ProcessEntry& entry, const std::function<bool(pid_t)>& isJobGroup,
                 pid_t self) {
    if (entry.group != self && isJobGroup(entry.group)) ::kill(-entry.group, SIGKILL);
    ::kill(entry.pid, SIGKILL);
}

}  // namespace

void usePidfds(bool use) { pidfdsAllowed = use; }

void killFound(const std::vector<ProcessEntry>& found, const std::function<bool(pid_t)>& isJobGroup) {
    const pid_t self = ::getpid();
    std::set<pid_t> confirmed{self};
    for (const ProcessEntry& entry : found) {
        if (!pidfdsAllowed || pidfdsMissing) {
            killAsFound(entry, isJobGroup, self);
            continue;
        }
        const int pidfd = openPidfd(entry.pid);
        if (pidfd < 0) {
            if (errno == ESRCH) continue;  // ended and reaped: nothing to kill
            if (errno == ENOSYS || errno == EPERM) {
                // No pidfds here (an old kernel, or a filter that refuses them).
                pidfdsMissing = true;
            }
            // Also for a pidfd that cannot be had for a moment (no descriptor
            // free): the process must end for the close to end.
            killAsFound(entry, isJobGroup, self);
            continue;
        }
        ProcessEntry now{};
        const bool read = readProcessEntry(entry.pid, now);
        // Alive (or a zombie not yet reaped) after the read: what was read is
        // this process's.
        if (read && signalThrough(pidfd, 0) == 0 && confirmed.count(now.parent) != 0) {
            confirmed.insert(now.pid);
            if (now.group != self && isJobGroup(now.group)) ::kill(-now.group, SIGKILL);
            signalThrough(pidfd, SIGKILL);
        }
        ::close(pidfd);
    }
}

}  // namespace posix
