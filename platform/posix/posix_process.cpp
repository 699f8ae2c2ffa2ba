// Processes and jobs on POSIX (Linux).
//
// A process started by CreateProcessW is forked at once and, when it is
// created suspended, held before exec until ResumeThread: it blocks reading
// one byte from a pipe. Every child gets its own process group and is killed
// when the helper dies (PR_SET_PDEATHSIG). A job makes the helper a child
// subreaper, so that every process the child leaves behind stays a descendant
// of the helper; closing a kill-on-close job kills the job's process groups
// and then every remaining descendant, and reaps them until none is left.
//
// A kill-on-close job also has a guardian: a small process of its own, outside
// the job, that knows the job's process groups and kills them when the helper
// dies without closing the job (a console child's job ends with its helper).
//
// The terminal: a child in a group of its own is a background job of the
// terminal, stopped when it reads from it (SIGTTIN) or, with tostop, writes to
// it (SIGTTOU). So a job lends the terminal's foreground to its first member's
// group when the helper holds it, and takes it back when the job is closed; a
// direct child stopped by job control (Ctrl-Z, or a background read) stops the
// helper the same way, so that the shell that started the helper sees its job
// stop, and is continued when the helper is.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <new>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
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

void relayStop(Child& child, int signal);

// Reaps the child if it has ended (or, when blocking, once it ends). False
// with the last error set when waiting fails. A waiter (relayStops) also
// learns of the child's stops and passes them on to the helper.
bool reap(Child& child, bool block, bool relayStops = false) {
    if (child.reaped) return true;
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

// The guardians (see Guardian below): children of the helper that belong to
// no job. A job's close kills its guardian without waiting for it to end; it
// is reaped later without blocking, or at the latest when the helper exits
// (by then it has long ended), so that it never lasts as a zombie.
struct GuardianRegistry {
    std::set<pid_t> running;  // guarding a job still open
    std::set<pid_t> ending;   // killed, not yet reaped

    GuardianRegistry() = default;
    GuardianRegistry(const GuardianRegistry&) = delete;
    GuardianRegistry& operator=(const GuardianRegistry&) = delete;
    ~GuardianRegistry() {
        for (const pid_t pid : ending) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    bool contains(pid_t pid) const { return running.count(pid) != 0 || ending.count(pid) != 0; }

    void reapEnded() {
        for (auto it = ending.begin(); it != ending.end();) {
            int status = 0;
            const pid_t answer = ::waitpid(*it, &status, WNOHANG);
            it = answer == *it || (answer < 0 && errno == ECHILD) ? ending.erase(it) : std::next(it);
        }
    }
};

GuardianRegistry& guardians() {
    static GuardianRegistry registry;
    return registry;
}

// The helper's descendants (zombies included), leaving out the subtrees of
// children that were started outside the given job, and the guardians.
std::vector<ProcessEntry> descendants(const JobObject* job) {
    const std::vector<ProcessEntry> processes = allProcesses();
    std::multimap<pid_t, const ProcessEntry*> byParent;
    for (const ProcessEntry& entry : processes) byParent.emplace(entry.parent, &entry);

    std::set<pid_t> outside = guardians().running;
    outside.insert(guardians().ending.begin(), guardians().ending.end());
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

// Whether the kernel's list of a thread's children (pids split by spaces)
// names one that is not a guardian; true also when the list cannot be read.
bool listsOtherChildren(const char* path, const GuardianRegistry& registry) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    bool other = false;
    long pid = 0;
    bool inNumber = false;
    char buffer[512];
    ssize_t length;
    while (!other && (length = ::read(fd, buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < length && !other; ++i) {
            if (buffer[i] >= '0' && buffer[i] <= '9') {
                pid = pid * 10 + (buffer[i] - '0');
                inNumber = true;
            } else if (inNumber) {
                other = !registry.contains(static_cast<pid_t>(pid));
                pid = 0;
                inNumber = false;
            }
        }
    }
    if (length < 0) {
        other = true;
    } else if (!other && inNumber) {
        other = !registry.contains(static_cast<pid_t>(pid));
    }
    ::close(fd);
    return other;
}

// Whether the helper has a child other than a guardian, running or ended and
// not yet reaped. The kernel lists a thread's children: those it started and,
// for the thread group's leader, the orphans given to the helper as subreaper.
bool hasChildrenBesidesGuardians() {
    if (!hasChildren()) return false;
    const GuardianRegistry& registry = guardians();
    if (registry.running.empty() && registry.ending.empty()) return true;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/children", static_cast<long>(::getpid()));
    if (listsOtherChildren(path, registry)) return true;
    return ::gettid() != ::getpid() && listsOtherChildren("/proc/thread-self/children", registry);
}

void pauseBriefly() {
    const timespec pause{0, 1000000};  // 1 ms
    ::nanosleep(&pause, nullptr);
}

// --- The terminal --------------------------------------------------------------

// Makes the group the foreground of the terminal on the helper's standard
// input. SIGTTOU is blocked meanwhile: a helper in the background may set the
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

// Whether the helper's standard input is a terminal whose foreground is the
// helper's own process group: only then is the terminal the helper's to lend.
bool holdsTerminal() {
    return ::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
}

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

// --- The guardian -----------------------------------------------------------------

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

// The helper's side of a guardian: the process and both ends of its pipe (the
// read end too, so that a write never meets a pipe without reader).
class Guardian {
public:
    Guardian() = default;
    Guardian(const Guardian&) = delete;
    Guardian& operator=(const Guardian&) = delete;
    ~Guardian() { closePipe(); }

    bool running() const { return pid_ > 0; }

    // Starts the guardian; false with the last error set when it cannot be.
    bool start() {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) {
            setLastErrorFromErrno();
            return false;
        }
        const pid_t helperGroup = ::getpgrp();
        const pid_t pid = ::fork();
        if (pid < 0) {
            setLastErrorFromErrno();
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

    // Tells the guardian one more group to kill; false with the last error set.
    bool guard(pid_t group) {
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

    // Ends the guardian without letting it kill anything; it is reaped later
    // (see GuardianRegistry), so that the helper does not wait for its end.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        GuardianRegistry& registry = guardians();
        registry.running.erase(pid_);
        registry.ending.insert(pid_);
        pid_ = -1;
        closePipe();
    }

private:
    void closePipe() {
        if (write_ >= 0) ::close(write_);
        if (read_ >= 0) ::close(read_);
        write_ = read_ = -1;
    }

    pid_t pid_ = -1;
    int read_ = -1;
    int write_ = -1;
};

// --- Jobs ---------------------------------------------------------------------

class JobObject final : public HandleObject {
public:
    DWORD limitFlags = 0;
    std::vector<std::shared_ptr<Child>> members;

    ~JobObject() override {
        for (const std::shared_ptr<Child>& member : members) member->job = nullptr;
    }

    bool killsOnClose() const { return (limitFlags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0; }

    // Takes the child in; false with the last error set when the job cannot
    // keep its promise for it.
    bool add(const std::shared_ptr<Child>& child) {
        members.push_back(child);
        child->job = this;
        if (!protectMembers()) {
            members.pop_back();
            child->job = nullptr;
            return false;
        }
        if (members.size() == 1) lendTerminal();
        return true;
    }

    // Makes the guardian know every member's group when the job kills on
    // close, and ends it when the job no longer does.
    bool protectMembers() {
        if (!killsOnClose()) {
            guardian_.stop();
            guarded_ = 0;
            return true;
        }
        if (members.size() == guarded_) return true;
        if (!guardian_.running() && !guardian_.start()) return false;
        for (; guarded_ < members.size(); ++guarded_) {
            if (!guardian_.guard(members[guarded_]->pid)) return false;
        }
        return true;
    }

    // The terminal's foreground, lent to the first member's group while the
    // helper holds it.
    void lendTerminal() {
        if (members.empty() || members.front()->reaped || !holdsTerminal()) return;
        const pid_t own = ::getpgrp();
        if (setForeground(members.front()->pid)) terminalOwner_ = own;
    }
    bool terminalLent() const { return terminalOwner_ > 0; }
    void takeTerminalBack() {
        if (!terminalLent()) return;
        setForeground(terminalOwner_);
        terminalOwner_ = -1;
    }

    bool close() override {
        if (killsOnClose()) {
            endEveryProcess();
        } else {
            takeTerminalBack();
        }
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
        takeTerminalBack();
        // The helper finishes the guardian's work itself from here on.
        guardian_.stop();
        guardians().reapEnded();
        // Then every descendant that remains, also one that moved to a session
        // or group of its own, until a scan finds none. Killed processes whose
        // parents die as well come back to the helper, the subreaper, and are
        // reaped here.
        const pid_t self = ::getpid();
        for (;;) {
            // Every descendant comes from a child of the helper: with no child
            // left (not even one to reap) but guardians, there is nothing to
            // look for.
            if (!hasChildrenBesidesGuardians()) break;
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

    Guardian guardian_;
    std::size_t guarded_ = 0;    // members whose groups the guardian knows
    pid_t terminalOwner_ = -1;   // the helper's group while the terminal is lent
};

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
    guardians().reapEnded();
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
    const DWORD previous = object->limitFlags;
    object->limitFlags = limits.BasicLimitInformation.LimitFlags;
    if (!object->protectMembers()) {
        object->limitFlags = previous;
        return FALSE;
    }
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
    return jobObject->add(processObject->shared()) ? TRUE : FALSE;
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
    if (::kill(child.pid, SIGKILL) != 0) {
        setLastErrorFromErrno();
        return FALSE;
    }
    return TRUE;
}

}  // namespace posix
