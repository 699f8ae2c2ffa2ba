#include "runner/managed_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>

#include "tests/support/failure_message.h"
#include "tests/support/fake_api.h"

namespace kovi {
namespace {

using fake::FakeApi;

const std::u16string kResult = u"C:\\runs\\result.json";
const std::u16string kCompletion = u"C:\\runs\\done.txt";
const std::u16string kNonce = u"n-51";
const std::vector<std::u16string> kChild = {u"C:\\Program Files\\App\\app.exe", u"--name",
                                            u"a b", u""};

int run(FakeApi& fake) {
    win32::ScopedApi scope(fake);
    return runManagedProcess(kResult, kCompletion, kNonce, kChild);
}

// The message of the failure that run raises ("" when it returns).
std::string failureOf(FakeApi& fake) {
    try {
        run(fake);
    } catch (const std::runtime_error& failure) {
        return failure.what();
    }
    return "";
}

std::string stdName(win32::HANDLE handle) {
    return handle == FakeApi::stdHandle(win32::STD_INPUT_HANDLE)    ? "input"
           : handle == FakeApi::stdHandle(win32::STD_OUTPUT_HANDLE) ? "output"
           : handle == FakeApi::stdHandle(win32::STD_ERROR_HANDLE)  ? "error"
                                                                    : "other";
}

// The calls after the last one of the name, the handles named by their role.
std::vector<std::string> callsAfter(const FakeApi& fake, const std::string& name) {
    win32::HANDLE job = nullptr;
    win32::HANDLE process = nullptr;
    std::size_t last = fake.calls.size();
    for (std::size_t i = 0; i < fake.calls.size(); ++i) {
        const FakeApi::Call& call = fake.calls[i];
        if (call.name == "CreateJobObjectW") job = call.handle;
        if (call.name == "AssignProcessToJobObject") process = call.handle;
        if (call.name == name) last = i;
    }
    std::vector<std::string> after;
    for (std::size_t i = last + 1; i < fake.calls.size(); ++i) {
        const FakeApi::Call& call = fake.calls[i];
        std::string role = call.handle == nullptr   ? ""
                           : call.handle == job     ? " job"
                           : call.handle == process ? " process"
                                                    : " thread";  // no file is open here
        const auto copy = fake.duplicates.find(call.handle);
        if (copy != fake.duplicates.end()) role = " " + stdName(copy->second) + " copy";
        after.push_back(call.detail + role);
    }
    return after;
}

TEST(RunManagedProcess, StartsTheChildInAKillOnCloseJobAndWritesTheResultLast) {
    FakeApi fake;
    fake.files[kCompletion] = "KOVI_COMPLETE_V1 n-51 FAILED\n";  // stale, from an earlier run
    fake.files[kResult] = "an older and much longer result line\n";
    fake.environment[u"KOVI_COMPLETION_FILE"] = u"set by the caller";
    bool staleFileGoneAtStart = false;
    fake.child = [&](FakeApi& f) {
        staleFileGoneAtStart = f.files.count(kCompletion) == 0;
        f.files[kCompletion] = "KOVI_COMPLETE_V1 n-51 SUCCEEDED\n";
    };

    ASSERT_EQ(run(fake), 0);

    EXPECT_EQ(fake.files[kResult],
              "{\"profile\":\"kovi-windows-managed-process/1\",\"exitCode\":0,"
              "\"outcome\":\"SUCCEEDED\",\"completionValid\":true}\n");
    EXPECT_TRUE(staleFileGoneAtStart);
    EXPECT_EQ(fake.environment[u"KOVI_NATIVE_HELPER"], fake.modulePath);
    EXPECT_EQ(fake.environment[u"KOVI_COMPLETION_FILE"], kCompletion);
    EXPECT_EQ(fake.environment[u"KOVI_COMPLETION_NONCE"], kNonce);
    EXPECT_EQ(fake.environment.size(), 3u);

    // The run's own calls in order; the completion read and the result write
    // after them are checked below.
    std::vector<std::string> runCalls;
    for (const FakeApi::Call& call : fake.calls) {
        if (call.name == "CreateFileW") break;
        runCalls.push_back(call.detail);
    }
    const std::vector<std::string> expected = {
        "WideCharToMultiByte(65001, 128, 4, 0)",  // the nonce is well formed
        "DeleteFileW(C:\\runs\\done.txt)",
        "GetModuleFileNameW(0x0, 32768)",
        "SetEnvironmentVariableW(KOVI_NATIVE_HELPER, C:\\kovi\\kovi-native-helper.exe)",
        "SetEnvironmentVariableW(KOVI_COMPLETION_FILE, C:\\runs\\done.txt)",
        "SetEnvironmentVariableW(KOVI_COMPLETION_NONCE, n-51)",
        "SetConsoleCtrlHandler(<handler>, 1)",
        "GetStdHandle(-10)",
        "GetCurrentProcess",
        "GetCurrentProcess",
        "DuplicateHandle(0, 1, 2)",
        "GetStdHandle(-11)",
        "GetCurrentProcess",
        "GetCurrentProcess",
        "DuplicateHandle(0, 1, 2)",
        "GetStdHandle(-12)",
        "GetCurrentProcess",
        "GetCurrentProcess",
        "DuplicateHandle(0, 1, 2)",
        "CreateJobObjectW",
        "SetInformationJobObject(9, 144)",
        "GetConsoleProcessList(1)",
        "CreateProcessW(<null>, \"C:\\Program Files\\App\\app.exe\" --name \"a b\" \"\", 1, 0x404, "
        "<null>, <null>)",
        "CloseHandle",
        "CloseHandle",
        "CloseHandle",
        "AssignProcessToJobObject",
        "ResumeThread",
        "CloseHandle",
        "WaitForSingleObject(0xffffffff)",
        "GetExitCodeProcess",
        "CloseHandle",
        "TerminateJobObject(1)",
        "GetTickCount64",
        "QueryInformationJobObject(1, 48)",
        "CloseHandle",
    };
    EXPECT_EQ(runCalls, expected);
    const std::vector<std::string> closes = callsAfter(fake, "ResumeThread");
    ASSERT_GE(closes.size(), 7u);
    EXPECT_EQ(closes[0], "CloseHandle thread");
    EXPECT_EQ(closes[3], "CloseHandle process");
    EXPECT_EQ(closes[4], "TerminateJobObject(1) job");
    EXPECT_EQ(closes[6], "QueryInformationJobObject(1, 48) job");
    EXPECT_EQ(closes[7], "CloseHandle job");

    // The completion file is read once, after the job is closed; the result
    // file is opened once, write-through with CREATE_ALWAYS, as the last open.
    const std::vector<FakeApi::Call> opens = fake.callsNamed("CreateFileW");
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].detail, "CreateFileW(C:\\runs\\done.txt, 0x80000000, 7, 3, 0x80)");
    EXPECT_EQ(opens[1].detail,
              "CreateFileW(C:\\runs\\result.json, 0x40000000, 0, 2, 0x80000080)");
    EXPECT_EQ(fake.callsNamed("DeleteFileW").size(), 1u);
    EXPECT_TRUE(fake.callsNamed("TerminateProcess").empty());
    EXPECT_TRUE(fake.everyHandleClosedOnce());

    ASSERT_TRUE(fake.startupInfo.has_value());
    const win32::STARTUPINFOW& si = *fake.startupInfo;
    EXPECT_EQ(si.cb, 104u);
    EXPECT_EQ(si.dwFlags, 0x100u);
    EXPECT_EQ(fake.duplicates[si.hStdInput], FakeApi::stdHandle(win32::STD_INPUT_HANDLE));
    EXPECT_EQ(fake.duplicates[si.hStdOutput], FakeApi::stdHandle(win32::STD_OUTPUT_HANDLE));
    EXPECT_EQ(fake.duplicates[si.hStdError], FakeApi::stdHandle(win32::STD_ERROR_HANDLE));
    EXPECT_EQ(si.lpReserved, nullptr);
    EXPECT_EQ(si.lpDesktop, nullptr);
    EXPECT_EQ(si.lpTitle, nullptr);
    EXPECT_EQ(si.dwX | si.dwY | si.dwXSize | si.dwYSize | si.dwXCountChars | si.dwYCountChars |
                  si.dwFillAttribute,
              0u);
    EXPECT_EQ(si.wShowWindow, 0u);
    EXPECT_EQ(si.cbReserved2, 0u);
    EXPECT_EQ(si.lpReserved2, nullptr);

    ASSERT_TRUE(fake.jobLimits.has_value());
    const win32::JOBOBJECT_EXTENDED_LIMIT_INFORMATION& limits = *fake.jobLimits;
    const win32::JOBOBJECT_BASIC_LIMIT_INFORMATION& basic = limits.BasicLimitInformation;
    EXPECT_EQ(fake.jobInfoClass, 9);
    EXPECT_EQ(fake.jobLimitsSize, 144u);
    EXPECT_EQ(basic.LimitFlags, 0x2000u);
    EXPECT_EQ(basic.PerProcessUserTimeLimit.QuadPart, 0);
    EXPECT_EQ(basic.PerJobUserTimeLimit.QuadPart, 0);
    EXPECT_EQ(basic.MinimumWorkingSetSize | basic.MaximumWorkingSetSize | basic.Affinity, 0u);
    EXPECT_EQ(basic.ActiveProcessLimit | basic.PriorityClass | basic.SchedulingClass, 0u);
    EXPECT_EQ(limits.ProcessMemoryLimit | limits.JobMemoryLimit | limits.PeakProcessMemoryUsed |
                  limits.PeakJobMemoryUsed,
              0u);
    EXPECT_EQ(limits.IoInfo.ReadOperationCount | limits.IoInfo.WriteOperationCount |
                  limits.IoInfo.OtherOperationCount | limits.IoInfo.ReadTransferCount |
                  limits.IoInfo.WriteTransferCount | limits.IoInfo.OtherTransferCount,
              0u);
}

TEST(RunManagedProcess, ReportsAnyExitCodeUnchangedAndReturnsZero) {
    FakeApi fake;
    fake.childExitCode = 3221225477u;
    ASSERT_EQ(run(fake), 0);
    EXPECT_EQ(fake.files[kResult],
              "{\"profile\":\"kovi-windows-managed-process/1\",\"exitCode\":3221225477,"
              "\"outcome\":\"UNKNOWN\",\"completionValid\":false}\n");
}

TEST(RunManagedProcess, TakesAHelperPathThatLeavesOneCodeUnitOfTheBuffer) {
    FakeApi fake;
    fake.modulePath = std::u16string(32767, u'p');
    ASSERT_EQ(run(fake), 0);
    EXPECT_EQ(fake.environment[u"KOVI_NATIVE_HELPER"], fake.modulePath);
}

struct FailureCase {
    const char* name;
    std::function<void(FakeApi&)> arrange;
    std::string message;
    const char* failingCall;
    std::vector<std::string> cleanUp;  // every call after the failing one, in order
};

TEST(RunManagedProcess, EachFailureCleansUpInOrderAndLeavesTheResultFileAlone) {
    const std::vector<std::string> endUnstartedChild = {
        "TerminateProcess(1) process", "CloseHandle thread", "CloseHandle process",
        "CloseHandle job"};
    const std::vector<std::string> closeProcessAndJob = {"CloseHandle process",
                                                         "CloseHandle job"};
    const std::vector<std::string> closeCopies = {
        "CloseHandle input copy", "CloseHandle output copy", "CloseHandle error copy"};
    const std::string handlerRemoved = "SetConsoleCtrlHandler(<handler>, 0)";
    const auto then = [](std::vector<std::string> first, const std::vector<std::string>& next) {
        first.insert(first.end(), next.begin(), next.end());
        return first;
    };
    const FailureCase cases[] = {
        {"module path answer 0", [](FakeApi& f) { f.failCall("GetModuleFileNameW", 1001); },
         "GetModuleFileNameW failed with Win32 error 1001", "GetModuleFileNameW", {}},
        {"module path fills the buffer",
         [](FakeApi& f) { f.modulePath = std::u16string(32768, u'p'); },
         "GetModuleFileNameW failed with Win32 error 122", "GetModuleFileNameW", {}},
        {"no console control handler", [](FakeApi& f) { f.failCall("SetConsoleCtrlHandler", 8); },
         "SetConsoleCtrlHandler failed with Win32 error 8", "SetConsoleCtrlHandler", {}},
        {"a standard handle not duplicated", [](FakeApi& f) { f.failCall("DuplicateHandle", 1009, 2); },
         "DuplicateHandle failed with Win32 error 1009", "DuplicateHandle",
         {"CloseHandle input copy", handlerRemoved}},
        {"no job", [](FakeApi& f) { f.failCall("CreateJobObjectW", 1002); },
         "CreateJobObjectW failed with Win32 error 1002", "CreateJobObjectW",
         then(closeCopies, {handlerRemoved})},
        {"job limits refused", [](FakeApi& f) { f.failCall("SetInformationJobObject", 1003); },
         "SetInformationJobObject failed with Win32 error 1003", "SetInformationJobObject",
         then({"CloseHandle job"}, then(closeCopies, {handlerRemoved}))},
        {"child not created", [](FakeApi& f) { f.failCall("CreateProcessW", 2); },
         "CreateProcessW failed with Win32 error 2", "CreateProcessW",
         then(closeCopies, {"CloseHandle job", handlerRemoved})},
        {"child not put in the job",
         [](FakeApi& f) { f.failCall("AssignProcessToJobObject", 5); },
         "AssignProcessToJobObject failed with Win32 error 5", "AssignProcessToJobObject",
         then(endUnstartedChild, {handlerRemoved})},
        {"child not resumed", [](FakeApi& f) { f.failCall("ResumeThread", 1005); },
         "ResumeThread failed with Win32 error 1005", "ResumeThread",
         then(endUnstartedChild, {handlerRemoved})},
        {"wait fails", [](FakeApi& f) { f.failCall("WaitForSingleObject", 1006); },
         "WaitForSingleObject failed with Win32 error 1006", "WaitForSingleObject",
         then(closeProcessAndJob, {handlerRemoved})},
        {"exit code unreadable", [](FakeApi& f) { f.failCall("GetExitCodeProcess", 1007); },
         "GetExitCodeProcess failed with Win32 error 1007", "GetExitCodeProcess",
         then(closeProcessAndJob, {handlerRemoved})},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApi fake;
        fake.files[kResult] = "the result of an earlier run\n";
        c.arrange(fake);

        EXPECT_EQ(failureOf(fake), c.message);
        EXPECT_EQ(callsAfter(fake, c.failingCall), c.cleanUp);
        // Nothing is opened: neither the completion file nor the result file.
        EXPECT_TRUE(fake.callsNamed("CreateFileW").empty());
        EXPECT_EQ(fake.files[kResult], "the result of an earlier run\n");
        EXPECT_TRUE(fake.everyHandleClosedOnce());
        EXPECT_TRUE(fake.ctrlHandlers.empty());
    }
}

TEST(RunManagedProcess, IgnoresCtrlCAndCtrlBreakFromBeforeTheChildStartsUntilTheResultIsWritten) {
    FakeApi fake;
    win32::PHANDLER_ROUTINE during = nullptr;
    fake.child = [&](FakeApi& f) {
        ASSERT_EQ(f.ctrlHandlers.size(), 1u);
        during = f.ctrlHandlers.front();
    };
    ASSERT_EQ(run(fake), 0);

    ASSERT_NE(during, nullptr);
    // Handled: C and Break. Left to the default handler: close, logoff, shutdown.
    EXPECT_EQ(during(win32::CTRL_C_EVENT), win32::TRUE);
    EXPECT_EQ(during(win32::CTRL_BREAK_EVENT), win32::TRUE);
    EXPECT_EQ(during(win32::CTRL_CLOSE_EVENT), win32::FALSE);
    EXPECT_EQ(during(win32::CTRL_LOGOFF_EVENT), win32::FALSE);
    EXPECT_EQ(during(win32::CTRL_SHUTDOWN_EVENT), win32::FALSE);

    // Added with a handler of its own (never the inheritable null form), before
    // the child is created; removed as the last call, after the result write.
    const std::vector<FakeApi::Call> handlers = fake.callsNamed("SetConsoleCtrlHandler");
    ASSERT_EQ(handlers.size(), 2u);
    EXPECT_EQ(handlers[0].detail, "SetConsoleCtrlHandler(<handler>, 1)");
    EXPECT_EQ(fake.calls.back().detail, "SetConsoleCtrlHandler(<handler>, 0)");
    const std::vector<std::string> names = fake.callNames();
    EXPECT_LT(std::find(names.begin(), names.end(), "SetConsoleCtrlHandler"),
              std::find(names.begin(), names.end(), "CreateProcessW"));
    EXPECT_EQ(std::find(names.rbegin(), names.rend(), "CloseHandle") - names.rbegin(), 1)
        << "the result file's close comes right before the removal";
    EXPECT_TRUE(fake.ctrlHandlers.empty());
}

TEST(RunManagedProcess, PassesEachRealStandardHandleAsAnInheritableCopyAndAnInvalidOneAsNone) {
    const win32::HANDLE input = FakeApi::stdHandle(win32::STD_INPUT_HANDLE);
    const win32::HANDLE output = FakeApi::stdHandle(win32::STD_OUTPUT_HANDLE);
    const win32::HANDLE error = FakeApi::stdHandle(win32::STD_ERROR_HANDLE);
    const struct {
        const char* name;
        std::map<win32::DWORD, win32::HANDLE> answers;
        win32::HANDLE expected[3];  // the handle each copy is of; null for none
    } cases[] = {
        {"all three", {}, {input, output, error}},
        {"input invalid", {{win32::STD_INPUT_HANDLE, win32::INVALID_HANDLE_VALUE}},
         {nullptr, output, error}},
        {"output missing and error invalid",
         {{win32::STD_OUTPUT_HANDLE, nullptr}, {win32::STD_ERROR_HANDLE, win32::INVALID_HANDLE_VALUE}},
         {input, nullptr, nullptr}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApi fake;
        fake.stdHandleAnswers = c.answers;
        const bool createFails = c.answers.empty();  // once also with the start failing
        if (createFails) fake.failCall("CreateProcessW", 2);

        if (createFails) {
            EXPECT_EQ(failureOf(fake), "CreateProcessW failed with Win32 error 2");
        } else {
            ASSERT_EQ(run(fake), 0);
        }

        ASSERT_TRUE(fake.startupInfo.has_value());
        const win32::HANDLE given[3] = {fake.startupInfo->hStdInput, fake.startupInfo->hStdOutput,
                                        fake.startupInfo->hStdError};
        std::vector<std::string> copiesClosed;
        for (int i = 0; i < 3; ++i) {
            if (c.expected[i] == nullptr) {
                EXPECT_EQ(given[i], nullptr) << i;
            } else {
                EXPECT_EQ(fake.duplicates[given[i]], c.expected[i]) << i;
                copiesClosed.push_back("CloseHandle " + stdName(c.expected[i]) + " copy");
            }
        }
        for (const FakeApi::Call& call : fake.callsNamed("DuplicateHandle")) {
            EXPECT_EQ(call.detail, "DuplicateHandle(0, 1, 2)");  // inheritable, same access
        }
        // The copies are closed right after CreateProcessW, whatever it answered.
        const std::vector<std::string> after = callsAfter(fake, "CreateProcessW");
        ASSERT_GE(after.size(), copiesClosed.size());
        EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + static_cast<long>(copiesClosed.size())),
                  copiesClosed);
        EXPECT_TRUE(fake.everyHandleClosedOnce());
    }
}

TEST(RunManagedProcess, StartsTheChildWithoutAConsoleWindowOnlyWhenTheHelperHasNoConsole) {
    for (const win32::DWORD attached : {0u, 1u, 3u}) {
        SCOPED_TRACE(attached);
        FakeApi fake;
        fake.consoleProcesses = attached;
        ASSERT_EQ(run(fake), 0);
        EXPECT_EQ(fake.creationFlags, attached == 0 ? 0x08000404u : 0x404u);
    }
}

// The calls from the end of the job's processes up to the completion file's
// open, with the clock calls left out.
std::vector<std::string> jobEnd(const FakeApi& fake) {
    std::vector<std::string> calls;
    for (const std::string& call : callsAfter(fake, "GetExitCodeProcess")) {
        if (call.rfind("CreateFileW", 0) == 0) break;
        if (call.rfind("GetTickCount64", 0) != 0) calls.push_back(call);
    }
    return calls;
}

TEST(RunManagedProcess, WaitsUntilNoProcessOfTheJobIsLeftBeforeReadingTheCompletionFile) {
    FakeApi fake;
    fake.child = [](FakeApi& f) { f.files[kCompletion] = "KOVI_COMPLETE_V1 n-51 SUCCEEDED\n"; };
    fake.activeProcesses = [](int query) { return win32::DWORD(query < 3 ? 2 : 0); };

    ASSERT_EQ(run(fake), 0);

    const std::vector<std::string> expected = {
        "CloseHandle process",
        "TerminateJobObject(1) job",
        "QueryInformationJobObject(1, 48) job",
        "Sleep(1)",
        "QueryInformationJobObject(1, 48) job",
        "Sleep(1)",
        "QueryInformationJobObject(1, 48) job",
        "CloseHandle job",
    };
    EXPECT_EQ(jobEnd(fake), expected);
    EXPECT_EQ(fake.files[kResult],
              "{\"profile\":\"kovi-windows-managed-process/1\",\"exitCode\":0,"
              "\"outcome\":\"SUCCEEDED\",\"completionValid\":true}\n");
    EXPECT_TRUE(fake.everyHandleClosedOnce());
}

TEST(RunManagedProcess, GivesUpWaitingForTheJobAfterThirtySecondsAndGoesOn) {
    FakeApi fake;
    fake.activeProcesses = [](int) { return win32::DWORD{1}; };  // a process that never ends
    const win32::ULONGLONG start = fake.tickCount;

    ASSERT_EQ(run(fake), 0);

    // The last look is the first at or after the bound; the job is closed after it.
    EXPECT_GE(fake.tickCount - start, 30000u);
    EXPECT_LT(fake.tickCount - start, 30000u + 1u);
    const std::vector<std::string> end = jobEnd(fake);
    ASSERT_GE(end.size(), 3u);
    EXPECT_EQ(end[end.size() - 2], "QueryInformationJobObject(1, 48) job");
    EXPECT_EQ(end.back(), "CloseHandle job");
    EXPECT_EQ(fake.files[kResult],
              "{\"profile\":\"kovi-windows-managed-process/1\",\"exitCode\":0,"
              "\"outcome\":\"SUCCEEDED\",\"completionValid\":false}\n");
    EXPECT_TRUE(fake.everyHandleClosedOnce());
}

TEST(RunManagedProcess, AFailedEndOfTheJobLeavesTheJobToItsCloseAndTheRunGoesOn) {
    const struct {
        const char* name;
        const char* failingCall;
        int occurrence;
        std::vector<std::string> calls;
    } cases[] = {
        {"the job cannot be terminated", "TerminateJobObject", 1,
         {"CloseHandle process", "TerminateJobObject(1) job", "CloseHandle job"}},
        {"the first look at the job fails", "QueryInformationJobObject", 1,
         {"CloseHandle process", "TerminateJobObject(1) job",
          "QueryInformationJobObject(1, 48) job", "CloseHandle job"}},
        {"a later look at the job fails", "QueryInformationJobObject", 2,
         {"CloseHandle process", "TerminateJobObject(1) job",
          "QueryInformationJobObject(1, 48) job", "Sleep(1)",
          "QueryInformationJobObject(1, 48) job", "CloseHandle job"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApi fake;
        fake.childExitCode = 1;
        fake.child = [](FakeApi& f) { f.files[kCompletion] = "KOVI_COMPLETE_V1 n-51 FAILED\n"; };
        fake.activeProcesses = [](int) { return win32::DWORD{1}; };
        fake.failCall(c.failingCall, 1450, c.occurrence);

        ASSERT_EQ(run(fake), 0);

        EXPECT_EQ(jobEnd(fake), c.calls);
        EXPECT_EQ(fake.files[kResult],
                  "{\"profile\":\"kovi-windows-managed-process/1\",\"exitCode\":1,"
                  "\"outcome\":\"FAILED\",\"completionValid\":true}\n");
        EXPECT_TRUE(fake.everyHandleClosedOnce());
    }
}

// A stale completion file that the delete could not remove fails the run
// before anything starts, with the delete's own code; what stays and holds no
// record (nothing, a directory, a device, a name that cannot be opened) lets
// the run go on.
TEST(RunManagedProcess, AStaleFileThatCannotBeDeletedFailsTheRunBeforeAnythingStarts) {
    const std::string check[] = {"CreateFileW(C:\\runs\\done.txt, 0x80000000, 7, 3, 0x80)",
                                 "GetFileType", "CloseHandle"};
    struct Case {
        const char* name;
        std::function<void(FakeApi&)> arrange;
        std::string message;              // "" when the run goes on
        std::vector<std::string> checks;  // the calls between the delete and what follows
    };
    // A lasting failure of the delete: Windows retries it for a while (see
    // transient_retry_test.cpp), with the same answer in the end.
    const auto everyDeleteFails = [](FakeApi& f, win32::DWORD code) {
        for (int attempt = 1; attempt <= 200; ++attempt) f.failCall("DeleteFileW", code, attempt);
    };
    const Case cases[] = {
        {"a file the delete is refused for",
         [&](FakeApi& f) { everyDeleteFails(f, win32::ERROR_ACCESS_DENIED); },
         "DeleteFileW failed with Win32 error 5", {check[0], check[1], check[2]}},
        {"a file another handle holds without sharing",
         [&](FakeApi& f) {
             everyDeleteFails(f, win32::ERROR_SHARING_VIOLATION);
             f.failCall("CreateFileW", win32::ERROR_SHARING_VIOLATION);
         },
         "DeleteFileW failed with Win32 error 32", {check[0]}},
        {"no file", [](FakeApi& f) { f.files.erase(kCompletion); }, "", {}},
        {"a missing directory",
         [](FakeApi& f) { f.failCall("DeleteFileW", win32::ERROR_PATH_NOT_FOUND); }, "", {}},
        {"a directory",
         [](FakeApi& f) {
             f.files.erase(kCompletion);
             f.directories.insert(kCompletion);  // refuses the delete and the open with 5
         },
         "", {check[0]}},
        {"a device",
         [](FakeApi& f) {
             f.failCall("DeleteFileW", win32::ERROR_INVALID_PARAMETER);
             f.fileType = win32::FILE_TYPE_CHAR;
         },
         "", {check[0], check[1], check[2]}},
        {"a name that cannot be opened",
         [](FakeApi& f) {
             f.failCall("DeleteFileW", win32::ERROR_FILENAME_EXCED_RANGE);
             f.failCall("CreateFileW", win32::ERROR_FILENAME_EXCED_RANGE);
         },
         "", {check[0]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApi fake;
        fake.files[kCompletion] = "KOVI_COMPLETE_V1 n-51 SUCCEEDED\n";
        fake.files[kResult] = "the result of an earlier run\n";
        fake.childExitCode = 1;
        c.arrange(fake);

        EXPECT_EQ(failureOf(fake), c.message);
        // The calls of the delete's retries on Windows are left out.
        std::vector<std::string> calls;
        bool deleted = false;
        for (const FakeApi::Call& call : fake.calls) {
            const bool retrying = call.name == "GetFileAttributesW" || call.name == "Sleep" ||
                                  call.name == "GetTickCount64" ||
                                  (call.name == "DeleteFileW" && deleted);
            if (call.name == "DeleteFileW") deleted = true;
            if (!retrying) calls.push_back(call.detail);
        }
        ASSERT_GE(calls.size(), 2 + c.checks.size());
        EXPECT_EQ(calls[0], "WideCharToMultiByte(65001, 128, 4, 0)");  // the nonce's check
        calls.erase(calls.begin());
        EXPECT_EQ(calls[0], "DeleteFileW(C:\\runs\\done.txt)");
        EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.begin() + 1 +
                                                                  static_cast<long>(c.checks.size())),
                  c.checks);
        if (c.message.empty()) {
            EXPECT_EQ(calls.at(1 + c.checks.size()), "GetModuleFileNameW(0x0, 32768)");
            EXPECT_NE(fake.files[kResult], "the result of an earlier run\n");
        } else {
            EXPECT_EQ(calls.size(), 1 + c.checks.size());  // nothing else
            EXPECT_EQ(fake.files[kResult], "the result of an earlier run\n");
            EXPECT_EQ(fake.files[kCompletion], "KOVI_COMPLETE_V1 n-51 SUCCEEDED\n");
        }
        EXPECT_TRUE(fake.everyHandleClosedOnce());
    }
}

TEST(RunManagedProcess, ANonceThatIsNotWellFormedIsRefusedBeforeAnythingChanges) {
    FakeApi fake;
    fake.files[kCompletion] = "KOVI_COMPLETE_V1 A\xEF\xBF\xBD SUCCEEDED\n";
    fake.files[kResult] = "the result of an earlier run\n";
    const std::u16string nonce{u'A', char16_t{0xD800}};
    std::string message;
    {
        win32::ScopedApi scope(fake);
        message = testing_support::messageOf(
            [&] { runManagedProcess(kResult, kCompletion, nonce, kChild); });
    }
    EXPECT_EQ(message, "nonce is not well-formed UTF-16");
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].detail, "WideCharToMultiByte(65001, 128, 2, 0)");
    EXPECT_EQ(fake.files[kCompletion], "KOVI_COMPLETE_V1 A\xEF\xBF\xBD SUCCEEDED\n");
    EXPECT_EQ(fake.files[kResult], "the result of an earlier run\n");
    EXPECT_TRUE(fake.environment.empty());
}

TEST(RunManagedProcess, AResultFileThatCannotBeWrittenFailsAfterTheChildRan) {
    FakeApi fake;
    bool childRan = false;
    fake.child = [&](FakeApi&) { childRan = true; };
    fake.failCall("CreateFileW", win32::ERROR_PATH_NOT_FOUND, 2);  // the first one reads the completion file

    EXPECT_EQ(failureOf(fake), "CreateFileW failed with Win32 error 3");
    EXPECT_TRUE(childRan);
    EXPECT_TRUE(fake.everyHandleClosedOnce());
}

}  // namespace
}  // namespace kovi
