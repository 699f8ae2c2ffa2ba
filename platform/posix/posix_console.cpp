// The console calls on POSIX, where there is no console. A terminal's
// interrupt (Ctrl-C) goes to the foreground process group, which is the
// child's while a job lends it the terminal, so the helper never gets a
// console control event: its handlers are kept and never called. A process
// counts as attached to a console when it has a controlling terminal.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/posix/posix_api.h"

namespace posix {
namespace {

std::vector<PHANDLER_ROUTINE>& ctrlHandlers() {
    static std::vector<PHANDLER_ROUTINE> handlers;
    return handlers;
}

bool ignoresCtrlC = false;  // the attribute a null handler sets; nothing reads it here

}  // namespace

BOOL PosixApi::SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
    if (handler == nullptr) {
        ignoresCtrlC = add != FALSE;
        return TRUE;
    }
    std::vector<PHANDLER_ROUTINE>& handlers = ctrlHandlers();
    if (add) {
        handlers.push_back(handler);
        return TRUE;
    }
    const auto found = std::find(handlers.rbegin(), handlers.rend(), handler);
    if (found == handlers.rend()) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    handlers.erase(std::next(found).base());
    return TRUE;
}

DWORD PosixApi::GetConsoleProcessList(DWORD* processList, DWORD processCount) {
    if (processList == nullptr || processCount == 0) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const int terminal = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) {
        setLastError(ERROR_INVALID_HANDLE);  // no console to list
        return 0;
    }
    ::close(terminal);
    processList[0] = static_cast<DWORD>(::getpid());  // the processes of others are not listed
    return 1;
}

void PosixApi::Sleep(DWORD milliseconds) {
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace posix
