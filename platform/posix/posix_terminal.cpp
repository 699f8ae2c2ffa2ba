// The terminal hand-off. A child in a group of its own is a background job of
// the terminal, stopped when it reads from it (SIGTTIN) or, with tostop, writes
// to it (SIGTTOU). So a job lends the terminal's foreground to its first
// member's group when the helper holds it, and takes it back when the job is
// closed (posix_job.cpp, with the calls below); a direct child stopped by job
// control (Ctrl-Z, or a background read) stops the helper the same way, so that
// the shell that started the helper sees its job stop, and is continued when
// the helper is.
//
// It relies on a wait that learns of the child's stops (reap in
// posix_children.cpp) to call relayStop.
#include <cerrno>
#include <csignal>
#include <ctime>
#include <termios.h>
#include <unistd.h>

#include "platform/posix/posix_api.h"

namespace posix {

// SIGTTOU is blocked meanwhile: a helper in the background may set the
// foreground too (to take it back) without being stopped for it.
bool setForeground(pid_t group) {
    sigset_t ttou;
    sigset_t previous;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    ::sigprocmask(SIG_BLOCK, &ttou, &previous);
    int answer;
    do {
        answer = ::tcsetpgrp(STDIN_FILENO, group);
    } while (answer != 0 && errno == EINTR);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    return answer == 0;
}

bool holdsTerminal() {
    return ::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
}

namespace {

bool stopSelf(int signal);

}  // namespace

// A direct child stopped by job control: Ctrl-Z (SIGTSTP) reaches the group
// that holds the terminal, and a background job that reads from the terminal
// (or writes to it with tostop) is stopped too. The helper takes the terminal
// back and stops the same way, so that the shell that started it sees the job
// stop; once continued (fg or bg), it lends the terminal again if it holds it
// and continues the child's group. A helper that cannot stop (nobody would
// continue it) continues the child at once only if the child had the terminal:
// a background read would only stop it again.
void relayStop(Child& child, int signal) {
    if (signal != SIGTSTP && signal != SIGTTIN && signal != SIGTTOU) return;
    JobObject* const job = child.job;
    const bool lent = job != nullptr && job->terminalLent();
    if (job != nullptr) job->takeTerminalBack();
    if (!stopSelf(signal) && !lent) return;
    if (job != nullptr) job->lendTerminal();
    ::kill(-child.pid, SIGCONT);
}

namespace {

// Stops the helper with the signal and answers, once it runs again, whether it
// was stopped at all: the kernel drops a stop signal that the helper ignores or
// that reaches an orphaned process group (no shell left to continue it).
// SIGCONT is blocked meanwhile, so that the one that continues the helper stays
// pending and tells.
bool stopSelf(int signal) {
    sigset_t cont;
    sigset_t previous;
    sigemptyset(&cont);
    sigaddset(&cont, SIGCONT);
    ::sigprocmask(SIG_BLOCK, &cont, &previous);
    ::kill(::getpid(), signal);  // a stop takes effect before kill returns
    const timespec now{0, 0};
    const bool stopped = ::sigtimedwait(&cont, nullptr, &now) == SIGCONT;
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    return stopped;
}

}  // namespace

}  // namespace posix
