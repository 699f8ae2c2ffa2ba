// The retry of file operations that another program's open makes fail for a
// moment: which failures are retried, for how long, with which last error it
// ends; and which operations retry on Windows and not on the host.
#include "win/transient_retry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "completion/commands.h"
#include "platform/native_text.h"
#include "probe/durability_probe.h"
#include "runner/managed_process.h"
#include "tests/support/failure_message.h"
#include "tests/support/fake_api.h"

namespace kovi {
namespace {

using fake::FakeApi;
using testing_support::messageOf;

const std::u16string kPath = u"C:\\data\\out.txt";

struct Attempts {
    int made = 0;
    int pauses = 0;
    bool succeeded = false;
    win32::DWORD lastError = 0;
    win32::ULONGLONG elapsed = 0;
};

// Retries an attempt that fails with the codes in turn and then succeeds
// (fails with the last code for ever when `lasting`).
Attempts retry(FakeApi& fake, const std::vector<win32::DWORD>& codes, bool lasting = false,
               win32::ULONGLONG bound = 2000) {
    Attempts attempts;
    const win32::ULONGLONG start = fake.tickCount;
    {
        win32::ScopedApi scope(fake);
        attempts.succeeded = retryTransientFailures(kPath, bound, [&] {
            const std::size_t index = static_cast<std::size_t>(attempts.made++);
            if (index >= codes.size() && !lasting) return true;
            win32::SetLastError(codes[std::min(index, codes.size() - 1)]);
            return false;
        });
        attempts.lastError = win32::GetLastError();
    }
    attempts.pauses = static_cast<int>(fake.callsNamed("Sleep").size());
    attempts.elapsed = fake.tickCount - start;
    return attempts;
}

TEST(RetryTransientFailures, RetriesASharingViolationAndADenialOfAWritableFileUntilTheyPass) {
    const struct {
        const char* name;
        std::vector<win32::DWORD> codes;
    } cases[] = {
        {"sharing violations", {32, 32}},
        {"a denial while a scanner examines the file", {5}},
        {"both", {5, 32, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApi fake;
        fake.files[kPath] = "there";
        const Attempts attempts = retry(fake, c.codes);
        EXPECT_TRUE(attempts.succeeded);
        EXPECT_EQ(attempts.made, static_cast<int>(c.codes.size()) + 1);
        EXPECT_EQ(attempts.pauses, static_cast<int>(c.codes.size()));
        for (const FakeApi::Call& call : fake.callsNamed("Sleep")) EXPECT_EQ(call.detail, "Sleep(20)");
    }
}

TEST(RetryTransientFailures, ALastingFailureFailsAtOnceWithItsOwnCode) {
    const struct {
        const char* name;
        win32::DWORD code;
        std::function<void(FakeApi&)> arrange;
    } cases[] = {
        {"a denial for a directory", 5, [](FakeApi& f) { f.directories.insert(kPath); }},
        {"a denial for a read-only file", 5,
         [](FakeApi& f) {
             f.files[kPath] = "there";
             f.readOnlyFiles.insert(kPath);
         }},
        // Looking at the missing path leaves ERROR_FILE_NOT_FOUND, which must not show.
        {"a denial where no file is", 5, [](FakeApi&) {}},
        {"a missing file", 2, [](FakeApi& f) { f.files[kPath] = "there"; }},
        {"a full disk", 112, [](FakeApi& f) { f.files[kPath] = "there"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApi fake;
        c.arrange(fake);
        const Attempts attempts = retry(fake, {c.code}, true);
        EXPECT_FALSE(attempts.succeeded);
        EXPECT_EQ(attempts.made, 1);
        EXPECT_EQ(attempts.pauses, 0);
        EXPECT_EQ(attempts.lastError, c.code);
    }
}

TEST(RetryTransientFailures, GivesUpAfterAboutTwoSecondsOrAtOnceWithoutABound) {
    FakeApi fake;
    fake.files[kPath] = "there";
    const Attempts held = retry(fake, {32}, true);
    EXPECT_FALSE(held.succeeded);
    EXPECT_EQ(held.lastError, 32u);
    EXPECT_GE(held.elapsed, 2000u);
    EXPECT_LT(held.elapsed, 2000u + 20u);
    EXPECT_EQ(held.made, held.pauses + 1);

    FakeApi host;
    const Attempts once = retry(host, {32}, true, 0);
    EXPECT_FALSE(once.succeeded);
    EXPECT_EQ(once.made, 1);
    EXPECT_EQ(once.pauses, 0);
    EXPECT_TRUE(host.callsNamed("GetFileAttributesW").empty());
}

// Each operation that retries on Windows, its first attempt failing with a
// sharing violation: Windows tries it again and goes on; the host does not.
TEST(TransientRetry, TheNamedOperationsRetryOnWindowsOnly) {
#ifdef _WIN32
    constexpr bool retries = true;
#else
    constexpr bool retries = false;
#endif
    const std::u16string completion = u"C:\\runs\\done.txt";
    const std::u16string result = u"C:\\runs\\result.json";
    const auto runChild = [&] {
        return runManagedProcess(result, completion, u"n", {u"C:\\app.exe"});
    };
    // The probe's directory is made on the real file system; its files live in the fake.
    const std::u16string directory =
        platform::fromFilesystemPath(std::filesystem::path(testing::TempDir()));
    const auto probe = [&] {
        testing::internal::CaptureStdout();
        try {
            runDurabilityProbe(directory);
        } catch (...) {
            testing::internal::GetCapturedStdout();
            throw;
        }
        testing::internal::GetCapturedStdout();
    };
    const struct {
        const char* name;
        const char* call;
        int occurrence;
        std::function<void()> operation;
        std::string failure;  // without retries
        std::function<void(FakeApi&)> arrange = [](FakeApi&) {};
    } cases[] = {
        // After the check that the deleted stale file is gone and the completion read.
        {"the result file's open", "CreateFileW", 3, runChild,
         "CreateFileW failed with Win32 error 32"},
        // Without the retry a stale record that stays fails the run.
        {"the stale completion file's delete", "DeleteFileW", 1, runChild,
         "DeleteFileW failed with Win32 error 32"},
        {"complete's open", "CreateFileW", 1,
         [&] { completeCommand(completion, u"n", u"SUCCEEDED"); },
         "CreateFileW failed with Win32 error 32"},
        {"the probe's open", "CreateFileW", 1, probe, "CreateFileW failed with Win32 error 32"},
        {"the probe's rename", "MoveFileExW", 1, probe, "MoveFileExW failed with Win32 error 32"},
        {"the probe's delete of its committed file", "DeleteFileW", 1, probe, "<no failure>"},
        // A rename that fails for good (a full disk) leaves the pending file to delete.
        {"the probe's delete of its pending file after a failed rename", "DeleteFileW", 1, probe,
         "MoveFileExW failed with Win32 error 112",
         [](FakeApi& f) { f.failCall("MoveFileExW", win32::ERROR_DISK_FULL); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApi fake;
        fake.files[completion] = "KOVI_COMPLETE_V1 n SUCCEEDED\n";  // stale, for the runs
        fake.failCall(c.call, win32::ERROR_SHARING_VIOLATION, c.occurrence);
        c.arrange(fake);
        std::string message;
        {
            win32::ScopedApi scope(fake);
            message = messageOf(c.operation);
        }
        const bool failsForGood = c.failure.find(" 112") != std::string::npos;
        EXPECT_EQ(message, retries && !failsForGood ? "<no failure>" : c.failure);
        EXPECT_EQ(fake.callsNamed("Sleep").size(), retries ? 1u : 0u);
        EXPECT_TRUE(fake.everyHandleClosedOnce());
    }
}

}  // namespace
}  // namespace kovi
