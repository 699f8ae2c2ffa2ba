#include "runner/managed_process.h"

#include <memory>
#include <stdexcept>

#include "platform/win32.h"
#include "runner/batch_command_line.h"
#include "runner/command_line.h"
#include "runner/run_outcome.h"
#include "win/failure_text.h"
#include "win/files.h"

namespace kovi {
namespace {

constexpr win32::DWORD kHelperPathCapacity = 32768;

// Raises the failure text of the operation after running the clean-up. The
// text is built first, so that it carries the code the failed call left and
// not one that the clean-up left.
template <typename CleanUp>
[[noreturn]] void failAfter(const char* operation, CleanUp cleanUp) {
    std::runtime_error failure(win32FailureText(operation));
    cleanUp();
    throw failure;
}

[[noreturn]] void fail(const char* operation) {
    failAfter(operation, [] {});
}

std::u16string helperPath() {
    // Not filled beforehand: only what the call writes is read, and zeroing
    // 64 KiB (with the pages it touches) is a measurable part of every run.
    const std::unique_ptr<win32::WCHAR[]> buffer =
        std::make_unique_for_overwrite<win32::WCHAR[]>(kHelperPathCapacity);
    const win32::DWORD length =
        win32::GetModuleFileNameW(nullptr, buffer.get(), kHelperPathCapacity);
    // A full buffer may hold a cut path: it counts as a failure too.
    if (length == 0 || length >= kHelperPathCapacity) fail("GetModuleFileNameW");
    return std::u16string(buffer.get(), length);
}

}  // namespace

int runManagedProcess(const std::u16string& resultPath, const std::u16string& completionPath,
                      const std::u16string& nonce,
                      const std::vector<std::u16string>& childArguments) {
    // A record left by an earlier run must not count for this one.
    deleteStaleCompletionFile(completionPath);

    const std::u16string helper = helperPath();
    win32::SetEnvironmentVariableW(u"KOVI_NATIVE_HELPER", helper.c_str());
    win32::SetEnvironmentVariableW(u"KOVI_COMPLETION_FILE", completionPath.c_str());
    win32::SetEnvironmentVariableW(u"KOVI_COMPLETION_NONCE", nonce.c_str());

    // CreateProcessW may write into the line it is given: a copy of our own,
    // NUL-terminated. On Windows a batch file is started through the command
    // interpreter, named as the application, with a line quoted for it.
#ifdef _WIN32
    ChildLaunch launch = planChildLaunch(childArguments, helper);
#else
    ChildLaunch launch{{}, buildCommandLine(childArguments)};
#endif
    std::u16string& commandLine = launch.commandLine;
    commandLine.push_back(u'\0');
    const win32::WCHAR* const applicationName =
        launch.applicationName.empty() ? nullptr : launch.applicationName.c_str();

    win32::STARTUPINFOW startupInfo{};
    startupInfo.cb = sizeof startupInfo;
    startupInfo.dwFlags = win32::STARTF_USESTDHANDLES;
    startupInfo.hStdInput = win32::GetStdHandle(win32::STD_INPUT_HANDLE);
    startupInfo.hStdOutput = win32::GetStdHandle(win32::STD_OUTPUT_HANDLE);
    startupInfo.hStdError = win32::GetStdHandle(win32::STD_ERROR_HANDLE);

    win32::HANDLE const job = win32::CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) fail("CreateJobObjectW");

    // Closing the only handle to the job ends every process in it.
    win32::JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = win32::JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!win32::SetInformationJobObject(job, win32::JobObjectExtendedLimitInformation, &limits,
                                        sizeof limits)) {
        failAfter("SetInformationJobObject", [job] { win32::CloseHandle(job); });
    }

    // Suspended, so that none of the child's code runs before it is in the job.
    win32::PROCESS_INFORMATION process{};
    if (!win32::CreateProcessW(applicationName, commandLine.data(), nullptr, nullptr, win32::TRUE,
                               win32::CREATE_SUSPENDED | win32::CREATE_UNICODE_ENVIRONMENT,
                               nullptr, nullptr, &startupInfo, &process)) {
        failAfter("CreateProcessW", [job] { win32::CloseHandle(job); });
    }

    const auto endUnstartedChild = [job, &process] {
        win32::TerminateProcess(process.hProcess, 1);
        win32::CloseHandle(process.hThread);
        win32::CloseHandle(process.hProcess);
        win32::CloseHandle(job);
    };
    if (!win32::AssignProcessToJobObject(job, process.hProcess)) {
        failAfter("AssignProcessToJobObject", endUnstartedChild);
    }
    if (win32::ResumeThread(process.hThread) == win32::RESUME_THREAD_FAILED) {
        failAfter("ResumeThread", endUnstartedChild);
    }
    win32::CloseHandle(process.hThread);

    // Closing the job ends the child (if it still runs) and everything it started.
    const auto closeProcessAndJob = [job, &process] {
        win32::CloseHandle(process.hProcess);
        win32::CloseHandle(job);
    };
    if (win32::WaitForSingleObject(process.hProcess, win32::INFINITE) != win32::WAIT_OBJECT_0) {
        failAfter("WaitForSingleObject", closeProcessAndJob);
    }
    win32::DWORD exitCode = 0;
    if (!win32::GetExitCodeProcess(process.hProcess, &exitCode)) {
        failAfter("GetExitCodeProcess", closeProcessAndJob);
    }
    // Every descendant the child left running ends here, before the completion
    // file is read, so that nothing of the run can still write it.
    closeProcessAndJob();

    const ManagedRunResult result = determineRunOutcome(completionPath, nonce, exitCode);
    writeFileThrough(resultPath, formatManagedProcessResult(result), win32::CREATE_ALWAYS);
    return 0;
}

}  // namespace kovi
