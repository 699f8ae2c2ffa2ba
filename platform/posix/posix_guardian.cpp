// The guardian of a kill-on-close job: a small process of its own, outside the
// job, that knows the job's process groups and kills them when the helper dies
// without closing the job (a console child's job ends with its helper).
//
// The job (posix_job.cpp) starts it, tells it each member's group through a
// pipe, and ends it before it ends the members itself. The guardians' registry
// lets the scan of the process tree (posix_process_tree.cpp) leave the
// guardians out, and reaps the guardians that were ended.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "platform/posix/posix_api.h"

namespace posix {
namespace {

[[noreturn]] void guardJob(int input, pid_t helperGroup);

}  // namespace

bool Guardian::start() {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        setLastErrorFromErrno();
        return false;
    }
    const pid_t helperGroup = ::getpgrp();
    const pid_t pid = ::fork();
    if (pid < 0) {
        setLastErrorFromForkErrno();
        ::close(pipe[0]);
        ::close(pipe[1]);
        return false;
    }
    if (pid == 0) guardJob(pipe[0], helperGroup);
    pid_ = pid;
    read_ = pipe[0];
    write_ = pipe[1];
    guardians().running.insert(pid);
    return true;
}

bool Guardian::guard(pid_t group) {
    ssize_t answer;
    do {
        answer = ::write(write_, &group, sizeof group);
    } while (answer < 0 && errno == EINTR);
    if (answer != static_cast<ssize_t>(sizeof group)) {
        if (answer >= 0) errno = EIO;
        setLastErrorFromErrno();
        return false;
    }
    return true;
}

void Guardian::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    GuardianRegistry& registry = guardians();
    registry.running.erase(pid_);
    registry.ending.insert(pid_);
    pid_ = -1;
    closePipe();
}

void Guardian::closePipe() {
    if (write_ >= 0) ::close(write_);
    if (read_ >= 0) ::close(read_);
    write_ = read_ = -1;
}

namespace {

// The guardian process: reads the job's process groups from the pipe, 4 bytes
// each, until end of file, which comes when the helper has died (when it closes
// the job, the helper ends the guardian first). Then it kills every group, hands
// the terminal's foreground back to the helper's group if one of them held it,
// and exits. It keeps nothing of the helper's open but the pipe.
[[noreturn]] void guardJob(int input, pid_t helperGroup) {
    // Out of the helper's group, so that whoever kills that group leaves the
    // guardian to do its work; and deaf to the terminal's signals.
    ::setpgid(0, 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) {
        ::sigaction(signal, &ignore, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (input != STDIN_FILENO) {
        if (::dup2(input, STDIN_FILENO) < 0) ::_exit(1);
    }
    bool closed = false;
#ifdef SYS_close_range
    closed = ::syscall(SYS_close_range, 1u, ~0u, 0u) == 0;
#endif
    if (!closed) {
        const long limit = ::sysconf(_SC_OPEN_MAX);
        for (long fd = 1; fd < (limit > 0 ? limit : 1024); ++fd) ::close(static_cast<int>(fd));
    }

    std::vector<pid_t> groups;
    unsigned char pending[sizeof(pid_t)];
    std::size_t filled = 0;
    for (;;) {
        unsigned char buffer[256];
        const ssize_t length = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR) continue;
        if (length <= 0) break;
        for (ssize_t i = 0; i < length; ++i) {
            pending[filled++] = buffer[i];
            if (filled == sizeof pending) {
                pid_t group;
                std::memcpy(&group, pending, sizeof group);
                try {
                    groups.push_back(group);
                } catch (const std::bad_alloc&) {
                    // Out of memory: that group goes unguarded rather than
                    // the guardian ending before its time.
                }
                filled = 0;
            }
        }
    }

    for (const pid_t group : groups) ::kill(-group, SIGKILL);
    const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal >= 0) {
        const pid_t foreground = ::tcgetpgrp(terminal);
        for (const pid_t group : groups) {
            if (group == foreground) {
                ::tcsetpgrp(terminal, helperGroup);
                break;
            }
        }
    }
    ::_exit(0);
}

}  // namespace

GuardianRegistry& guardians() {
    static GuardianRegistry registry;
    return registry;
}

GuardianRegistry::~GuardianRegistry() {
    for (const pid_t pid : ending) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void GuardianRegistry::reapEnded() {
    for (auto it = ending.begin(); it != ending.end();) {
        int status = 0;
        const pid_t answer = ::waitpid(*it, &status, WNOHANG);
        it = answer == *it || (answer < 0 && errno == ECHILD) ? ending.erase(it) : std::next(it);
    }
}

}  // namespace posix
