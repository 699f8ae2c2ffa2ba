#include "runner/run_outcome.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/fake_api.h"

namespace kovi {
namespace {

const std::u16string kPath = u"C:\\runs\\done.txt";
const std::u16string kNonce = u"n-7f3a";
const std::string kSucceeded = "KOVI_COMPLETE_V1 n-7f3a SUCCEEDED\n";
const std::string kFailed = "KOVI_COMPLETE_V1 n-7f3a FAILED\n";

const std::uint32_t kNonZeroExitCodes[] = {1, 3, 2147483648u, 4294967295u};

struct Expected {
    const char* outcome;
    bool completionValid;
};

struct ContentCase {
    const char* name;
    std::optional<std::string> content;  // nullopt: no completion file
    Expected withZero;                   // for exit code 0
    Expected withNonZero;                // for every other exit code
};

std::string padded(const std::string& record) {
    return record + std::string(1048577 - record.size(), 'x');
}

TEST(DetermineRunOutcome, JudgesEachFileContentWithEachExitCode) {
    const Expected succeededProven{"SUCCEEDED", true};
    const Expected succeededUnproven{"SUCCEEDED", false};
    const Expected failedProven{"FAILED", true};
    const Expected unknown{"UNKNOWN", false};
    const ContentCase cases[] = {
        {"absent", std::nullopt, succeededUnproven, unknown},
        {"empty", "", succeededUnproven, unknown},
        {"SUCCEEDED record", kSucceeded, succeededProven, unknown},
        {"FAILED record", kFailed, succeededUnproven, failedProven},
        {"SUCCEEDED for another nonce", "KOVI_COMPLETE_V1 n-7f3b SUCCEEDED\n", succeededUnproven,
         unknown},
        {"FAILED for another nonce", "KOVI_COMPLETE_V1 n-7f3b FAILED\n", succeededUnproven, unknown},
        {"nonce as a prefix", "KOVI_COMPLETE_V1 n-7f3 FAILED\n", succeededUnproven, unknown},
        {"word in lower case", "KOVI_COMPLETE_V1 n-7f3a failed\n", succeededUnproven, unknown},
        {"another word", "KOVI_COMPLETE_V1 n-7f3a UNKNOWN\n", succeededUnproven, unknown},
        {"CR LF", "KOVI_COMPLETE_V1 n-7f3a FAILED\r\n", succeededUnproven, unknown},
        {"byte-order mark", "\xEF\xBB\xBFKOVI_COMPLETE_V1 n-7f3a FAILED\n", succeededUnproven,
         unknown},
        {"one byte short", kFailed.substr(0, kFailed.size() - 1), succeededUnproven, unknown},
        {"a byte after the record", kFailed + "\n", succeededUnproven, unknown},
        {"SUCCEEDED record, over 1 MiB", padded(kSucceeded), succeededUnproven, unknown},
        {"FAILED record, over 1 MiB", padded(kFailed), succeededUnproven, unknown},
    };
    for (const ContentCase& c : cases) {
        std::vector<std::uint32_t> exitCodes{0};
        exitCodes.insert(exitCodes.end(), std::begin(kNonZeroExitCodes), std::end(kNonZeroExitCodes));
        for (const std::uint32_t exitCode : exitCodes) {
            fake::FakeApi fake;
            if (c.content) fake.files[kPath] = *c.content;
            win32::ScopedApi scope(fake);

            const ManagedRunResult result = determineRunOutcome(kPath, kNonce, exitCode);

            const Expected& expected = exitCode == 0 ? c.withZero : c.withNonZero;
            SCOPED_TRACE(std::string(c.name) + ", exit code " + std::to_string(exitCode));
            EXPECT_EQ(result.exitCode, exitCode);
            EXPECT_EQ(result.outcome, expected.outcome);
            EXPECT_EQ(result.completionValid, expected.completionValid);
            // The completion file is only read: never removed, rewritten or left open.
            if (c.content) {
                EXPECT_EQ(fake.files.at(kPath), *c.content);
            } else {
                EXPECT_EQ(fake.files.count(kPath), 0u);
            }
            EXPECT_TRUE(fake.callsNamed("DeleteFileW").empty());
            EXPECT_TRUE(fake.callsNamed("WriteFile").empty());
            EXPECT_TRUE(fake.everyHandleClosedOnce());
        }
    }
}

TEST(DetermineRunOutcome, RecognisesTheRecordOfANonAsciiNonceInUtf8) {
    const std::u16string nonce = u"n\u00e9-\U0001F600";
    fake::FakeApi fake;
    fake.files[kPath] = "KOVI_COMPLETE_V1 n\xC3\xA9-\xF0\x9F\x98\x80 FAILED\n";
    win32::ScopedApi scope(fake);

    const ManagedRunResult result = determineRunOutcome(kPath, nonce, 1);
    EXPECT_EQ(result.outcome, "FAILED");
    EXPECT_TRUE(result.completionValid);
}

// Only the record of this very nonce counts. A nonce that is not well-formed
// UTF-16 has no record: the record a lenient conversion made for another one
// (both U+FFFD) is no proof. On the host build the units that stand for stray
// bytes of an argument stand for exactly those bytes.
TEST(DetermineRunOutcome, OnlyTheRecordOfThisVeryNonceCounts) {
    struct Case {
        const char* name;
        std::u16string nonce;
        std::string content;
        bool valid;
    };
    const std::u16string stray{u'N', char16_t{0xDC80}};
    const Case cases[] = {
        {"lone surrogate, the lenient record", std::u16string{u'A', char16_t{0xD801}},
         "KOVI_COMPLETE_V1 A\xEF\xBF\xBD FAILED\n", false},
#ifndef _WIN32
        {"a stray byte, its own record", stray, "KOVI_COMPLETE_V1 N\x80 FAILED\n", true},
        {"a stray byte, another byte's record", stray, "KOVI_COMPLETE_V1 N\x81 FAILED\n", false},
#endif
        {"a stray byte, the lenient record", stray, "KOVI_COMPLETE_V1 N\xEF\xBF\xBD FAILED\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeApi fake;
        fake.files[kPath] = c.content;
        win32::ScopedApi scope(fake);
        const ManagedRunResult result = determineRunOutcome(kPath, c.nonce, 1);
        EXPECT_EQ(result.completionValid, c.valid);
        EXPECT_EQ(result.outcome, c.valid ? "FAILED" : "UNKNOWN");
        EXPECT_TRUE(fake.everyHandleClosedOnce());
    }
}

// A failure anywhere in the guarded block leaves the outcome unproven, even
// when the file holds the right record; a zero exit code still reads as success.
TEST(DetermineRunOutcome, AbsorbsEveryFailureInsideTheJudgement) {
    struct Case {
        const char* failingCall;
        const std::string& content;
        std::uint32_t exitCode;
        Expected expected;
    };
    const Case cases[] = {
        {"CreateFileW", kFailed, 1, {"UNKNOWN", false}},
        {"GetFileSizeEx", kFailed, 1, {"UNKNOWN", false}},
        {"ReadFile", kFailed, 1, {"UNKNOWN", false}},
        {"ReadFile", kSucceeded, 0, {"SUCCEEDED", false}},
        {"WideCharToMultiByte", kFailed, 1, {"UNKNOWN", false}},
        {"WideCharToMultiByte", kSucceeded, 0, {"SUCCEEDED", false}},
    };
    for (const Case& c : cases) {
        fake::FakeApi fake;
        fake.files[kPath] = c.content;
        fake.failCall(c.failingCall, win32::ERROR_ACCESS_DENIED);
        win32::ScopedApi scope(fake);

        ManagedRunResult result;
        ASSERT_NO_THROW(result = determineRunOutcome(kPath, kNonce, c.exitCode)) << c.failingCall;
        SCOPED_TRACE(c.failingCall);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.outcome, c.expected.outcome);
        EXPECT_EQ(result.completionValid, c.expected.completionValid);
        EXPECT_TRUE(fake.everyHandleClosedOnce());
    }
}

TEST(DetermineRunOutcome, AShortReadIsNoRecord) {
    fake::FakeApi fake;
    fake.files[kPath] = kFailed;
    fake.shortTransfer("ReadFile");
    win32::ScopedApi scope(fake);

    const ManagedRunResult result = determineRunOutcome(kPath, kNonce, 1);
    EXPECT_EQ(result.outcome, "UNKNOWN");
    EXPECT_FALSE(result.completionValid);
}

ManagedRunResult makeResult(std::uint32_t exitCode, const char* outcome, bool completionValid) {
    ManagedRunResult result;
    result.exitCode = exitCode;
    result.outcome = outcome;
    result.completionValid = completionValid;
    return result;
}

TEST(FormatManagedProcessResult, WritesTheSevenPieces) {
    struct Case {
        ManagedRunResult result;
        std::string line;
    };
    const Case cases[] = {
        {makeResult(0, "SUCCEEDED", true),
         "{\"profile\":\"kovi-windows-managed-process/1\",\"exitCode\":0,\"outcome\":\"SUCCEEDED\","
         "\"completionValid\":true}\n"},
        {makeResult(2147483648u, "UNKNOWN", false),
         "{\"profile\":\"kovi-windows-managed-process/1\",\"exitCode\":2147483648,"
         "\"outcome\":\"UNKNOWN\",\"completionValid\":false}\n"},
        {makeResult(4294967295u, "FAILED", true),
         "{\"profile\":\"kovi-windows-managed-process/1\",\"exitCode\":4294967295,"
         "\"outcome\":\"FAILED\",\"completionValid\":true}\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatManagedProcessResult(c.result), c.line);
}

}  // namespace
}  // namespace kovi
