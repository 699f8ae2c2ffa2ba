// The POSIX layer's processes and jobs, with real children (host build only).
#ifndef _WIN32

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/native_text.h"
#include "platform/win32.h"
#include "runner/command_line.h"

namespace {

using namespace win32;

std::string temporaryPath(const char* name) {
    return testing::TempDir() + "kovi-posix-process-" + std::to_string(::getpid()) + "-" + name;
}

PROCESS_INFORMATION start(const std::vector<std::string>& arguments, DWORD flags) {
    std::vector<std::u16string> wide;
    for (const std::string& argument : arguments) wide.push_back(platform::bytesToWide(argument));
    std::u16string line = kovi::buildCommandLine(wide);
    line.push_back(u'\0');
    STARTUPINFOW startupInfo{};
    startupInfo.cb = sizeof startupInfo;
    startupInfo.dwFlags = STARTF_USESTDHANDLES;
    startupInfo.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startupInfo.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startupInfo.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                               nullptr, &startupInfo, &process))
        << "error " << GetLastError();
    return process;
}

// A child that creates the file when it runs.
std::vector<std::string> touch(const std::string& path) {
    return {"/bin/sh", "-c", "echo ran > \"$0\"", path};
}

DWORD exitCodeOf(HANDLE process) {
    DWORD code = 0xDEAD;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    return code;
}

void pause(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

TEST(PosixProcess, ASuspendedChildRunsNothingBeforeResumeThread) {
    const std::string marker = temporaryPath("resumed");
    std::filesystem::remove(marker);
    const PROCESS_INFORMATION child = start(touch(marker), CREATE_SUSPENDED);

    pause(200);
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(WaitForSingleObject(child.hProcess, 0), WAIT_TIMEOUT);
    EXPECT_EQ(exitCodeOf(child.hProcess), STILL_ACTIVE);

    EXPECT_EQ(ResumeThread(child.hThread), 1u);
    EXPECT_EQ(ResumeThread(child.hThread), 0u);  // it runs already
    EXPECT_EQ(WaitForSingleObject(child.hProcess, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(exitCodeOf(child.hProcess), 0u);
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_TRUE(CloseHandle(child.hThread));
    EXPECT_TRUE(CloseHandle(child.hProcess));
    std::filesystem::remove(marker);
}

TEST(PosixProcess, TerminatingAHeldChildGivesTheCodeAskedForAndRunsNothing) {
    const std::string marker = temporaryPath("terminated");
    std::filesystem::remove(marker);
    const PROCESS_INFORMATION child = start(touch(marker), CREATE_SUSPENDED);

    EXPECT_TRUE(TerminateProcess(child.hProcess, 1));
    EXPECT_EQ(WaitForSingleObject(child.hProcess, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(exitCodeOf(child.hProcess), 1u);
    EXPECT_FALSE(std::filesystem::exists(marker));
    // An ended process cannot be terminated again.
    EXPECT_FALSE(TerminateProcess(child.hProcess, 1));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
}

TEST(PosixProcess, AChildNeverResumedStaysHeldUntilItsJobIsClosed) {
    const std::string marker = temporaryPath("never-resumed");
    std::filesystem::remove(marker);
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    ASSERT_NE(job, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                        sizeof limits));
    const PROCESS_INFORMATION child = start(touch(marker), CREATE_SUSPENDED);
    ASSERT_TRUE(AssignProcessToJobObject(job, child.hProcess));

    EXPECT_TRUE(CloseHandle(child.hThread));  // nothing can resume it now
    pause(200);
    EXPECT_EQ(WaitForSingleObject(child.hProcess, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(job));
    EXPECT_EQ(WaitForSingleObject(child.hProcess, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(exitCodeOf(child.hProcess), 128u + SIGKILL);
    EXPECT_FALSE(std::filesystem::exists(marker));
    CloseHandle(child.hProcess);
}

std::string targetOf(const std::string& link) {
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    return length < 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

// True once the process is blocked in its sleep (nanosleep or clock_nanosleep),
// that is past its program's own start-up, which opens files of its own for a
// moment (the locale's, for instance).
bool sleeping(DWORD pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[32] = {};
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    const std::string call(text, length > 0 ? static_cast<std::size_t>(length) : 0);
    return call.rfind("230 ", 0) == 0 || call.rfind("35 ", 0) == 0;
}

struct ProcessStat {
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
};

// The fields of /proc/<pid>/stat after the name; false when it has gone.
bool statOf(pid_t pid, ProcessStat& stat) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    return std::sscanf(text.c_str() + close + 1, " %c %d %d %d", &stat.state, &stat.parent,
                       &stat.group, &stat.session) == 4;
}

std::vector<pid_t> childrenOfThisProcess() {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        ProcessStat stat;
        if (statOf(std::stoi(name), stat) && stat.parent == ::getpid()) found.push_back(std::stoi(name));
    }
    return found;
}

// The child of this process that runs a program other than ours: the one
// started last, once ResumeThread has started it (a suspended child has no
// process, and so no id, before then); 0 when there is none.
pid_t startedChild() {
    const std::string self = targetOf("/proc/self/exe");
    for (const pid_t pid : childrenOfThisProcess()) {
        ProcessStat stat;
        if (statOf(pid, stat) && stat.state != 'Z' &&
            targetOf("/proc/" + std::to_string(pid) + "/exe") != self) {
            return pid;
        }
    }
    return 0;
}

TEST(PosixProcess, TheChildInheritsNoDescriptorOfOurs) {
    // Objects of ours that hold descriptors while the child starts: a job (its
    // guardian's pipe), a file, and the copies of the standard streams that a
    // second child, still suspended, will be started with.
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    ASSERT_NE(job, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                        sizeof limits));
    const std::string file = temporaryPath("open-file");
    const std::u16string widePath = platform::bytesToWide(file);
    HANDLE open = CreateFileW(widePath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(open, INVALID_HANDLE_VALUE);
    const PROCESS_INFORMATION held = start({"/bin/true"}, CREATE_SUSPENDED);
    const PROCESS_INFORMATION child = start({"/bin/sleep", "30"}, CREATE_SUSPENDED);
    ASSERT_TRUE(AssignProcessToJobObject(job, child.hProcess));
    ASSERT_EQ(ResumeThread(child.hThread), 1u);

    const pid_t pid = startedChild();
    ASSERT_NE(pid, 0) << "the child did not exec";
    const std::string procDir = "/proc/" + std::to_string(pid);
    for (int i = 0; i < 500 && !sleeping(static_cast<DWORD>(pid)); ++i) pause(10);
    ASSERT_TRUE(sleeping(static_cast<DWORD>(pid))) << "the child did not reach its sleep";

    for (const auto& entry : std::filesystem::directory_iterator(procDir + "/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        if (fd <= 2) continue;
        // Anything else it holds must be something this process passes on too.
        const int flags = ::fcntl(fd, F_GETFD);
        EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) == 0 &&
                    targetOf("/proc/self/fd/" + std::to_string(fd)) == targetOf(entry.path()))
            << "descriptor " << fd << " -> " << targetOf(entry.path());
    }

    EXPECT_TRUE(CloseHandle(job));  // ends the sleeping child
    EXPECT_EQ(WaitForSingleObject(child.hProcess, INFINITE), WAIT_OBJECT_0);
    TerminateProcess(held.hProcess, 1);
    WaitForSingleObject(held.hProcess, INFINITE);
    for (HANDLE handle : {child.hThread, child.hProcess, held.hThread, held.hProcess, open}) {
        CloseHandle(handle);
    }
    std::filesystem::remove(file);
}

TEST(PosixProcess, AKillOnCloseJobsGuardianIsOutsideItHoldsOnlyItsPipeAndEndsWithTheClose) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    ASSERT_NE(job, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                        sizeof limits));
    const PROCESS_INFORMATION child = start({"/bin/sleep", "30"}, CREATE_SUSPENDED);
    ASSERT_TRUE(AssignProcessToJobObject(job, child.hProcess));
    ASSERT_EQ(ResumeThread(child.hThread), 1u);
    const pid_t member = startedChild();
    ASSERT_NE(member, 0);

    std::vector<pid_t> others;
    for (const pid_t pid : childrenOfThisProcess()) {
        if (pid != member) others.push_back(pid);
    }
    ASSERT_EQ(others.size(), 1u) << "one guardian besides the child";
    const pid_t guardian = others.front();

    ProcessStat stat;
    for (int i = 0; i < 500 && statOf(guardian, stat) && stat.group != guardian; ++i) pause(10);
    ASSERT_TRUE(statOf(guardian, stat));
    EXPECT_EQ(stat.group, guardian) << "a group of its own: neither the job's nor ours";
    EXPECT_EQ(stat.session, ::getsid(0));

    std::vector<std::string> held;
    const std::string fds = "/proc/" + std::to_string(guardian) + "/fd";
    for (int i = 0; i < 500; ++i) {
        held.clear();
        for (const auto& entry : std::filesystem::directory_iterator(fds)) {
            held.push_back(targetOf(entry.path()));
        }
        if (held.size() == 1) break;
        pause(10);  // it closes what it inherited as it starts
    }
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.front().rfind("pipe:", 0), 0u) << held.front();

    EXPECT_TRUE(CloseHandle(job));
    EXPECT_EQ(WaitForSingleObject(child.hProcess, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(exitCodeOf(child.hProcess), 128u + SIGKILL);
    // Ended by the close, which does not wait for it: the next call of the job
    // layer reaps it (and the process's exit, when there is none).
    for (int i = 0; i < 500 && statOf(guardian, stat) && stat.state != 'Z'; ++i) pause(10);
    EXPECT_TRUE(!statOf(guardian, stat) || stat.state == 'Z') << "the guardian still runs";
    HANDLE next = CreateJobObjectW(nullptr, nullptr);
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(CloseHandle(next));
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(guardian)))
        << "the guardian is left as a zombie";
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
}

TEST(PosixProcess, ModuleFileNameIsTheExecutableCutAsWindowsCutsIt) {
    const std::u16string expected = platform::bytesToWide(targetOf("/proc/self/exe"));
    std::u16string buffer(32768, u'\0');
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), 32768);
    ASSERT_EQ(length, expected.size());
    EXPECT_EQ(buffer.substr(0, length), expected);

    WCHAR small[5] = {u'x', u'x', u'x', u'x', u'x'};
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(small, 4), expected.substr(0, 4));
    EXPECT_EQ(small[4], u'\0');
}

}  // namespace

#endif
