#include "platform/posix/inherited_signals.h"

#include <csignal>

namespace posix {
namespace {

// At a program's start a disposition is the default or "ignore": exec resets
// every handler and its flags, so the saved actions hold nothing else.
struct CallerSignals {
    bool taken = false;
    struct sigaction child {};
    struct sigaction fileSize {};
};

CallerSignals caller;

}  // namespace

void takeOverInheritedSignals() {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    struct sigaction ignore = fallback;
    ignore.sa_handler = SIG_IGN;
    // Neither call can fail: both signals can be set, both actions are valid.
    ::sigaction(SIGCHLD, &fallback, &caller.child);
    ::sigaction(SIGXFSZ, &ignore, &caller.fileSize);
    caller.taken = true;
}

void restoreInheritedSignals() {
    if (!caller.taken) return;
    ::sigaction(SIGCHLD, &caller.child, nullptr);
    ::sigaction(SIGXFSZ, &caller.fileSize, nullptr);
}

}  // namespace posix
