#include "runner/managed_process.h"

#include <memory>
#include <stdexcept>

#include "completion/record.h"
#include "platform/win32.h"
#include "runner/batch_command_line.h"
#include "runner/command_line.h"
#include "runner/run_outcome.h"
#include "win/failure_text.h"
#include "win/files.h"

namespace kovi {
namespace {

constexpr win32::DWORD kHelperPathCapacity = 32768;

// How long the end of the job's processes is waited for, and the pause
// between two looks at the job.
constexpr win32::ULONGLONG kJobEndBoundMilliseconds = 30000;
// A millisecond: a job's accounting drops a moment after the end of its
// processes (under Wine about a millisecond after TerminateJobObject returns),
// and every run pays the first pause.
constexpr win32::DWORD kJobEndPauseMilliseconds = 1;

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

// Ends every process still in the job, and waits until none is left, before
// anything of the run is judged. Closing a kill-on-close job, like
// TerminateJobObject, ends its processes as TerminateProcess does, and that
// "is asynchronous; it initiates termination and returns immediately": a
// descendant that is still ending can still hold or write the completion file.
// So the job's basic accounting is polled until ActiveProcesses (which drops
// "when a terminated process exits") is 0. The job's completion-port messages
// are "intended only as notifications and their delivery ... is not
// guaranteed", so they are not used. Best effort: when a call fails or the
// bound passes, the run goes on, and closing the job still ends what is left.
void endJobProcesses(win32::HANDLE job) {
    if (!win32::TerminateJobObject(job, 1)) return;
    const win32::ULONGLONG deadline = win32::GetTickCount64() + kJobEndBoundMilliseconds;
    for (;;) {
        win32::JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
        if (!win32::QueryInformationJobObject(job, win32::JobObjectBasicAccountingInformation,
                                              &accounting, sizeof accounting, nullptr) ||
            accounting.ActiveProcesses == 0 || win32::GetTickCount64() >= deadline) {
            return;
        }
        win32::Sleep(kJobEndPauseMilliseconds);
    }
}

// Ctrl+C and Ctrl+Break reach every process attached to the console, and the
// default handler ends the process (it calls ExitProcess): the helper would
// end, and its job with the child, while the child handles the event, and no
// result would be written. While the child runs and its result is written,
// the helper ignores both (TRUE: handled) and lets the child decide; close,
// logoff and shutdown go on to the default handler (FALSE). Not
// SetConsoleCtrlHandler(NULL, TRUE): "This attribute of ignoring or processing
// CTRL+C is inherited by child processes", and the child must get its Ctrl+C.
win32::BOOL ignoreInterrupts(win32::DWORD event) {
    return event == win32::CTRL_C_EVENT || event == win32::CTRL_BREAK_EVENT ? win32::TRUE
                                                                            : win32::FALSE;
}

class InterruptsIgnored {
public:
    InterruptsIgnored() {
        if (!win32::SetConsoleCtrlHandler(&ignoreInterrupts, win32::TRUE)) {
            fail("SetConsoleCtrlHandler");
        }
    }
    ~InterruptsIgnored() { win32::SetConsoleCtrlHandler(&ignoreInterrupts, win32::FALSE); }
    InterruptsIgnored(const InterruptsIgnored&) = delete;
    InterruptsIgnored& operator=(const InterruptsIgnored&) = delete;
};

// The helper's standard handles as the child gets them. Since Windows 8 a
// handle named in STARTUPINFO reaches the child as it is: an invalid one
// (INVALID_HANDLE_VALUE, a helper started without that stream) is the
// pseudo-handle of the current process there, and one that is not
// inheritable is not made so. So an invalid or missing handle is passed as
// none (NULL), and each real one as a duplicate made inheritable, closed
// again once CreateProcessW has made its copies for the child.
class ChildStandardHandles {
public:
    ChildStandardHandles() {
        const win32::DWORD which[3] = {win32::STD_INPUT_HANDLE, win32::STD_OUTPUT_HANDLE,
                                       win32::STD_ERROR_HANDLE};
        for (int i = 0; i < 3; ++i) {
            win32::HANDLE const own = win32::GetStdHandle(which[i]);
            if (own == nullptr || own == win32::INVALID_HANDLE_VALUE) continue;
            if (!win32::DuplicateHandle(win32::GetCurrentProcess(), own,
                                        win32::GetCurrentProcess(), &handles_[i], 0, win32::TRUE,
                                        win32::DUPLICATE_SAME_ACCESS)) {
                handles_[i] = nullptr;
                failAfter("DuplicateHandle", [this] { close(); });
            }
        }
    }
    ~ChildStandardHandles() { close(); }
    ChildStandardHandles(const ChildStandardHandles&) = delete;
    ChildStandardHandles& operator=(const ChildStandardHandles&) = delete;

    void placeIn(win32::STARTUPINFOW& startupInfo) const {
        startupInfo.hStdInput = handles_[0];
        startupInfo.hStdOutput = handles_[1];
        startupInfo.hStdError = handles_[2];
    }

    void close() {
        for (win32::HANDLE& handle : handles_) {
            if (handle != nullptr) win32::CloseHandle(handle);
            handle = nullptr;
        }
    }

private:
    win32::HANDLE handles_[3] = {nullptr, nullptr, nullptr};
};

// A helper without a console (started detached, by a program without one)
// would make Windows open a console window for every console child:
// CREATE_NO_WINDOW runs it "without a console window". A helper with a
// console, visible or not, shares it with the child. Without a console,
// GetConsoleProcessList finds no process attached and answers 0.
win32::DWORD consoleFlags() {
    win32::DWORD attached[1];
    return win32::GetConsoleProcessList(attached, 1) == 0 ? win32::CREATE_NO_WINDOW : 0;
}

}  // namespace

int runManagedProcess(const std::u16string& resultPath, const std::u16string& completionPath,
                      const std::u16string& nonce,
                      const std::vector<std::u16string>& childArguments) {
    // A nonce no record can be made for is refused before anything changes.
    requireWellFormedNonce(nonce);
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

    // From here until the result file is written.
    const InterruptsIgnored interruptsIgnored;

    win32::STARTUPINFOW startupInfo{};
    startupInfo.cb = sizeof startupInfo;
    startupInfo.dwFlags = win32::STARTF_USESTDHANDLES;
    ChildStandardHandles standardHandles;
    standardHandles.placeIn(startupInfo);

    win32::HANDLE const job = win32::CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) fail("CreateJobObjectW");

    // Closing the only handle to the job ends every process in it.
    win32::JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = win32::JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!win32::SetInformationJobObject(job, win32::JobObjectExtendedLimitInformation, &limits,
                                        sizeof limits)) {
        failAfter("SetInformationJobObject", [job] { win32::CloseHandle(job); });
    }

    const win32::DWORD creationFlags =
        win32::CREATE_SUSPENDED | win32::CREATE_UNICODE_ENVIRONMENT | consoleFlags();
    // Suspended, so that none of the child's code runs before it is in the job.
    // Without an application name "the module name portion of lpCommandLine is
    // limited to MAX_PATH characters": a longer program path fails here.
    win32::PROCESS_INFORMATION process{};
    if (!win32::CreateProcessW(applicationName, commandLine.data(), nullptr, nullptr, win32::TRUE,
                               creationFlags, nullptr, nullptr, &startupInfo, &process)) {
        failAfter("CreateProcessW", [job, &standardHandles] {
            standardHandles.close();
            win32::CloseHandle(job);
        });
    }
    standardHandles.close();  // the child has its own copies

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
    // file is read, so that nothing of the run can still hold or write it.
    win32::CloseHandle(process.hProcess);
    endJobProcesses(job);
    win32::CloseHandle(job);

    const ManagedRunResult result = determineRunOutcome(completionPath, nonce, exitCode);
    writeFileThrough(resultPath, formatManagedProcessResult(result), win32::CREATE_ALWAYS);
    return 0;
}

}  // namespace kovi
