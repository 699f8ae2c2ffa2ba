// The close of a kill-on-close job kills only the processes that are still
// the helper's descendants when it signals them (host build only).
#ifndef _WIN32

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/posix_api.h"

namespace {

// A process known through a pidfd, which also tells when it has ended.
struct Known {
    pid_t pid = -1;
    int pidfd = -1;
};

Known know(pid_t pid) { return {pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u))}; }

bool endsWithin(const Known& process, int milliseconds) {
    pollfd ended{process.pidfd, POLLIN, 0};
    return ::poll(&ended, 1, milliseconds) == 1;
}

[[noreturn]] void sleepForEver() {
    for (;;) ::pause();
}

// Forks a process that forks one more, each in a group of its own; the first
// then exits (when orphanSecond) or sleeps. Answers the second's pid.
pid_t forkTwo(bool orphanSecond, pid_t& first) {
    int pipe[2];
    if (::pipe(pipe) != 0) return -1;
    first = ::fork();
    if (first == 0) {
        ::setpgid(0, 0);
        const pid_t second = ::fork();
        if (second == 0) {
            ::setpgid(0, 0);
            sleepForEver();
        }
        (void)!::write(pipe[1], &second, sizeof second);
        if (orphanSecond) ::_exit(0);
        sleepForEver();
    }
    pid_t second = -1;
    if (first < 0 || ::read(pipe[0], &second, sizeof second) != sizeof second) second = -1;
    ::close(pipe[0]);
    ::close(pipe[1]);
    return second;
}

class PosixKillFound : public testing::Test {
protected:
    void SetUp() override {
        // A job's close runs in a subreaper (every job makes the helper one).
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        pid_t first = -1;
        const pid_t second = forkTwo(false, first);
        ASSERT_GT(second, 0);
        child_ = know(first);
        grandchild_ = know(second);
        ASSERT_GE(child_.pidfd, 0);
        ASSERT_GE(grandchild_.pidfd, 0);
    }

    void TearDown() override {
        posix::usePidfds(true);
        for (const Known& process : {child_, grandchild_}) {
            ::syscall(SYS_pidfd_send_signal, process.pidfd, SIGKILL, nullptr, 0u);
        }
        // The grandchild comes back to this process, the subreaper, once its
        // parent has ended.
        ::waitpid(child_.pid, nullptr, 0);
        ::waitpid(grandchild_.pid, nullptr, 0);
        for (const Known& process : {child_, grandchild_}) ::close(process.pidfd);
    }

    // What a scan lists for the two: the child, then its own child.
    std::vector<posix::ProcessEntry> scanned() const {
        return {{child_.pid, ::getpid(), child_.pid}, {grandchild_.pid, child_.pid, grandchild_.pid}};
    }

    Known child_;
    Known grandchild_;
};

TEST_F(PosixKillFound, APidTakenByAnUnrelatedProcessSinceTheScanIsNotSignalled) {
    // An unrelated process: orphaned while this process is no subreaper, so
    // that it goes to another. A scan that listed its pid as a child of ours
    // in a group of the job is what a pid reused since the scan looks like.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
    pid_t parent = -1;
    const pid_t unrelatedPid = forkTwo(true, parent);
    ::waitpid(parent, nullptr, 0);
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_GT(unrelatedPid, 0);
    const Known unrelated = know(unrelatedPid);
    ASSERT_GE(unrelated.pidfd, 0);
    posix::ProcessEntry now{};
    ASSERT_TRUE(posix::readProcessEntry(unrelatedPid, now));
    ASSERT_NE(now.parent, ::getpid());

    std::vector<posix::ProcessEntry> found = scanned();
    found.push_back({unrelatedPid, ::getpid(), unrelatedPid});
    const pid_t memberGroup = child_.pid;
    posix::killFound(found, [&](pid_t group) { return group == memberGroup || group == unrelatedPid; });

    EXPECT_TRUE(endsWithin(child_, 10000));
    EXPECT_TRUE(endsWithin(grandchild_, 10000)) << "a descendant below a child of ours lives on";
    EXPECT_FALSE(endsWithin(unrelated, 300)) << "the unrelated process was killed";
    ::syscall(SYS_pidfd_send_signal, unrelated.pidfd, SIGKILL, nullptr, 0u);
    ::close(unrelated.pidfd);
}

TEST_F(PosixKillFound, WithoutPidfdsWhatWasFoundIsKilledAsFound) {
    posix::usePidfds(false);
    posix::killFound(scanned(), [](pid_t) { return false; });
    EXPECT_TRUE(endsWithin(child_, 10000));
    EXPECT_TRUE(endsWithin(grandchild_, 10000));
}

}  // namespace

#endif
