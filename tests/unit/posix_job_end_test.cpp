// The POSIX layer's end of a job's processes and its accounting, and the
// copies of standard handles, with real children (host build only).
#ifndef _WIN32

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/native_text.h"
#include "platform/win32.h"
#include "runner/command_line.h"

namespace {

using namespace win32;

DWORD activeProcesses(HANDLE job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    accounting.ActiveProcesses = 0xDEAD;
    EXPECT_TRUE(QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                          sizeof accounting, nullptr))
        << "error " << GetLastError();
    return accounting.ActiveProcesses;
}

TEST(PosixJobEnd, TerminateJobObjectEndsTheDescendantsTheChildLeftAndTheCountDropsToZero) {
    const std::string pidFile = testing::TempDir() + "kovi-job-end-" + std::to_string(::getpid());
    std::filesystem::remove(pidFile);
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    ASSERT_NE(job, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                        sizeof limits));
    // The child leaves a descendant running and exits.
    std::u16string line = kovi::buildCommandLine(
        {u"/bin/sh", u"-c", u"sleep 60 & echo $! > \"$0\"", platform::bytesToWide(pidFile)});
    line.push_back(u'\0');
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                               nullptr, nullptr, nullptr, &child));
    ASSERT_TRUE(AssignProcessToJobObject(job, child.hProcess));
    ASSERT_EQ(ResumeThread(child.hThread), 1u);
    ASSERT_EQ(WaitForSingleObject(child.hProcess, INFINITE), WAIT_OBJECT_0);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    std::string descendant;
    std::ifstream(pidFile) >> descendant;
    ASSERT_FALSE(descendant.empty());

    EXPECT_EQ(activeProcesses(job), 1u);
    EXPECT_TRUE(TerminateJobObject(job, 1));
    EXPECT_EQ(activeProcesses(job), 0u);  // ended and reaped when the call returns
    EXPECT_FALSE(std::filesystem::exists("/proc/" + descendant));
    EXPECT_TRUE(CloseHandle(job));
    std::filesystem::remove(pidFile);
}

TEST(PosixJobEnd, AJobThatIsNotOneIsRefusedAsWindowsRefusesIt) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    EXPECT_FALSE(TerminateJobObject(GetStdHandle(STD_ERROR_HANDLE), 1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(QueryInformationJobObject(GetStdHandle(STD_ERROR_HANDLE),
                                           JobObjectBasicAccountingInformation, &accounting,
                                           sizeof accounting, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(PosixJobEnd, ACopyOfAStandardHandleIsADescriptorOfItsOwn) {
    HANDLE const error = GetStdHandle(STD_ERROR_HANDLE);
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), error, GetCurrentProcess(), &copy, 0, TRUE,
                                DUPLICATE_SAME_ACCESS));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, error);
    EXPECT_TRUE(CloseHandle(copy));
    EXPECT_GE(::fcntl(2, F_GETFD), 0) << "closing the copy closed standard error";

    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), job, GetCurrentProcess(), &copy, 0, TRUE,
                                 DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(job);
}

}  // namespace

#endif  // _WIN32
