// The scan of the process tree: which processes descend from the helper, read
// from /proc, for a kill-on-close job that ends every process its members left
// behind (posix_job.cpp).
//
// It relies on the table of children (posix_children.cpp), to leave out the
// subtrees of children outside the job, and on the guardians' registry
// (posix_guardian.cpp), to leave out the guardians.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/posix_api.h"

namespace posix {
namespace {

std::vector<ProcessEntry> allProcesses();

}  // namespace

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

namespace {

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
        ProcessEntry entry{};
        if (readProcessEntry(static_cast<pid_t>(pid), entry)) processes.push_back(entry);
    }
    ::closedir(proc);
    return processes;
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

}  // namespace

bool readProcessEntry(pid_t pid, ProcessEntry& entry) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;  // ended meanwhile
    char text[1024];
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (length <= 0) return false;
    text[length] = '\0';
    entry.pid = pid;
    return parseStat(text, entry);
}

// The kernel lists a thread's children: those it started and, for the thread
// group's leader, the orphans given to the helper as subreaper.
bool hasChildrenBesidesGuardians() {
    if (!hasChildren()) return false;
    const GuardianRegistry& registry = guardians();
    if (registry.running.empty() && registry.ending.empty()) return true;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/children", static_cast<long>(::getpid()));
    if (listsOtherChildren(path, registry)) return true;
    return ::gettid() != ::getpid() && listsOtherChildren("/proc/thread-self/children", registry);
}

}  // namespace posix
