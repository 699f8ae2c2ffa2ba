// Jobs. A job makes the helper a child subreaper, so that every process the
// child leaves behind stays a descendant of the helper; closing a kill-on-close
// job kills the job's process groups and then every remaining descendant, and
// reaps them until none is left; TerminateJobObject does the same and leaves
// the job open, and its basic accounting counts the processes not yet reaped.
//
// It relies on the child records (posix_children.cpp) for its members, on a
// guardian (posix_guardian.cpp) to kill the members' groups should the helper
// die first, on the scan of the process tree (posix_process_tree.cpp) to find
// what the members left behind, and on the terminal hand-off
// (posix_terminal.cpp) to lend the terminal to its first member.
#include <csignal>
#include <cstring>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/posix_api.h"

namespace posix {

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

BOOL PosixApi::TerminateJobObject(HANDLE job, UINT) {
    JobObject* object = lookupHandleAs<JobObject>(job);
    if (object == nullptr) {
        setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The processes end by SIGKILL, so a child reaped here reads as 128 + 9,
    // not as the code given.
    object->terminate();
    return TRUE;
}

BOOL PosixApi::QueryInformationJobObject(HANDLE job, int infoClass, void* info, DWORD infoLength,
                                         DWORD* returnLength) {
    const JobObject* object = lookupHandleAs<JobObject>(job);
    if (object == nullptr) {
        setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (infoClass != JobObjectBasicAccountingInformation) {
        setLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (info == nullptr || infoLength != sizeof(JOBOBJECT_BASIC_ACCOUNTING_INFORMATION)) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Only the process counts are kept.
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    accounting.TotalProcesses = static_cast<DWORD>(object->members.size());
    accounting.ActiveProcesses = object->activeProcesses();
    std::memcpy(info, &accounting, sizeof accounting);
    if (returnLength != nullptr) *returnLength = sizeof accounting;
    return TRUE;
}

DWORD JobObject::activeProcesses() const {
    if (ended_) return 0;
    DWORD suspended = 0;  // members not started yet, which are processes on Windows
    for (const std::shared_ptr<Child>& member : members) {
        if (!member->started() && !member->reaped) ++suspended;
    }
    if (!hasChildrenBesidesGuardians()) return suspended;
    return suspended + static_cast<DWORD>(descendants(this).size());
}

bool JobObject::add(const std::shared_ptr<Child>& child) {
    members.push_back(child);
    child->job = this;
    ended_ = false;
    if (!protectMembers()) {
        members.pop_back();
        child->job = nullptr;
        return false;
    }
    if (members.size() == 1) lendTerminal();
    return true;
}

bool JobObject::protectMembers() {
    if (!killsOnClose()) {
        guardian_.stop();
        for (const std::shared_ptr<Child>& member : members) member->guarded = false;
        return true;
    }
    if (members.empty()) return true;
    if (!guardian_.running() && !guardian_.start()) return false;
    // Members not started yet tell the guardian themselves as they start.
    for (const std::shared_ptr<Child>& member : members) {
        if (!member->started() || member->guarded) continue;
        if (!guardian_.guard(member->pid)) return false;
        member->guarded = true;
    }
    return true;
}

void JobObject::lendTerminal() {
    if (members.empty() || !members.front()->started() || members.front()->reaped ||
        !holdsTerminal()) {
        return;
    }
    const pid_t own = ::getpgrp();
    if (setForeground(members.front()->pid)) terminalOwner_ = own;
}

bool JobObject::lendsTerminalTo(const Child& member) const {
    return !members.empty() && members.front().get() == &member && !terminalLent() &&
           holdsTerminal();
}

void JobObject::noteTerminalLent() { terminalOwner_ = ::getpgrp(); }

void JobObject::takeTerminalBack() {
    if (!terminalLent()) return;
    setForeground(terminalOwner_);
    terminalOwner_ = -1;
}

bool JobObject::close() {
    if (killsOnClose()) {
        endEveryProcess();
    } else {
        takeTerminalBack();
    }
    return true;
}

void JobObject::endEveryProcess() {
    if (ended_) return;
    // The members' groups first. The pid of a child not yet reaped cannot
    // have been reused, so its group is still the one it made.
    for (const std::shared_ptr<Child>& member : members) {
        if (member->reaped) continue;
        if (member->started()) {
            ::kill(-member->pid, SIGKILL);
        } else {
            member->endUnstarted();  // it never runs
        }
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
        killFound(remaining, [this](pid_t group) { return isMemberGroup(group); });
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
    ended_ = true;
}

bool JobObject::isMemberGroup(pid_t group) const {
    for (const std::shared_ptr<Child>& member : members) {
        if (member->pid == group) return true;
    }
    return false;
}

JobObject::~JobObject() {
    for (const std::shared_ptr<Child>& member : members) member->job = nullptr;
}

}  // namespace posix
