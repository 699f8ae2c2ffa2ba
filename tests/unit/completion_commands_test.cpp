// The completion commands against the fake seam: what they write, what they
// refuse before touching any file, and how self-terminated ends.
#include "completion/commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/failure_message.h"
#include "tests/support/fake_api.h"

namespace kovi {
namespace {

using Names = std::vector<std::string>;

const std::u16string kFile = u"C:\\runs\\completion";

using testing_support::messageOf;

TEST(CompleteCommand, WritesTheRecordWholeWithCreateAlwaysAndReturnsZero) {
    fake::FakeApi api;
    api.files[kFile] = "an older record that is longer than the new one\n";
    win32::ScopedApi scope(api);
    EXPECT_EQ(completeCommand(kFile, u"n \u00e9", u"SUCCEEDED"), 0);
    EXPECT_EQ(api.files[kFile], "KOVI_COMPLETE_V1 n \xC3\xA9 SUCCEEDED\n");
    const auto opens = api.callsNamed("CreateFileW");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].detail, "CreateFileW(C:\\runs\\completion, 0x40000000, 0, 2, 0x80000080)");
    EXPECT_EQ(api.callsNamed("FlushFileBuffers").size(), 1u);
    EXPECT_TRUE(api.everyHandleClosedOnce());
}

TEST(CompleteCommand, RefusesAnInvalidOutcomeBeforeAnyPlatformCall) {
    for (const std::u16string outcome : {u"UNKNOWN", u"succeeded", u"", u"FAILED "}) {
        fake::FakeApi api;
        win32::ScopedApi scope(api);
        EXPECT_EQ(messageOf([&] { completeCommand(u"C:\\missing\\dir\\file", u"n", outcome); }),
                  "completion outcome must be SUCCEEDED or FAILED");
        EXPECT_TRUE(api.calls.empty());
        EXPECT_TRUE(api.files.empty());
    }
}

TEST(CompleteCommand, RefusesANonceThatIsNotWellFormedAfterTheOutcomeAndBeforeAnyFile) {
    const std::u16string nonce{u'A', char16_t{0xD801}};
    struct Case {
        std::u16string outcome;
        std::string message;
    };
    const Case cases[] = {
        {u"SUCCEEDED", "nonce is not well-formed UTF-16"},
        {u"FAILED", "nonce is not well-formed UTF-16"},
        {u"UNKNOWN", "completion outcome must be SUCCEEDED or FAILED"},
    };
    for (const Case& c : cases) {
        fake::FakeApi api;
        api.files[kFile] = "an older record\n";
        win32::ScopedApi scope(api);
        EXPECT_EQ(messageOf([&] { completeCommand(kFile, nonce, c.outcome); }), c.message);
        for (const fake::FakeApi::Call& call : api.calls) {
            EXPECT_EQ(call.name, "WideCharToMultiByte");
        }
        EXPECT_EQ(api.files[kFile], "an older record\n");
    }
}

TEST(CompleteCommand, PassesOnTheFailureOfTheWrite) {
    fake::FakeApi api;
    api.failCall("FlushFileBuffers", 29);
    win32::ScopedApi scope(api);
    EXPECT_EQ(messageOf([] { completeCommand(kFile, u"n", u"FAILED"); }),
              "FlushFileBuffers failed with Win32 error 29");
}

TEST(SelfNormalFailureCommand, WritesTheFailedRecordOnlyWhenBothVariablesHoldText) {
    struct Case {
        const char* name;
        std::optional<std::u16string> file;
        std::optional<std::u16string> nonce;
        std::string message;  // empty: the command succeeds
    };
    const Case cases[] = {
        {"both", kFile, u"nonce 1", ""},
        {"only the file", kFile, std::nullopt, "managed completion environment is missing"},
        {"only the nonce", std::nullopt, u"nonce 1", "managed completion environment is missing"},
        {"neither", std::nullopt, std::nullopt, "managed completion environment is missing"},
        {"a nonce that is not well formed", kFile, std::u16string{u'n', char16_t{0xDC00}},
         "nonce is not well-formed UTF-16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeApi api;
        if (c.file) api.environment[u"KOVI_COMPLETION_FILE"] = *c.file;
        if (c.nonce) api.environment[u"KOVI_COMPLETION_NONCE"] = *c.nonce;
        win32::ScopedApi scope(api);
        int exitCode = -1;
        const std::string message = messageOf([&] { exitCode = selfNormalFailureCommand(); });
        // Both variables are read before either is judged.
        const auto reads = api.callsNamed("GetEnvironmentVariableW");
        ASSERT_GE(reads.size(), 2u);
        EXPECT_EQ(reads.front().detail, "GetEnvironmentVariableW(KOVI_COMPLETION_FILE, 0)");
        EXPECT_NE(reads.back().detail.find("KOVI_COMPLETION_NONCE"), std::string::npos);
        if (c.message.empty()) {
            EXPECT_EQ(message, "<no failure>");
            EXPECT_EQ(exitCode, 1);
            EXPECT_EQ(api.files[kFile], "KOVI_COMPLETE_V1 nonce 1 FAILED\n");
            EXPECT_EQ(api.callsNamed("CreateFileW").at(0).detail,
                      "CreateFileW(C:\\runs\\completion, 0x40000000, 0, 2, 0x80000080)");
        } else {
            EXPECT_EQ(message, c.message);
            EXPECT_TRUE(api.files.empty());
            EXPECT_TRUE(api.callsNamed("CreateFileW").empty());
        }
    }
}

TEST(SelfNormalFailureCommand, AFailedReadEndsTheCommandWithItsOwnText) {
    fake::FakeApi api;
    api.environment[u"KOVI_COMPLETION_FILE"] = kFile;
    api.environment[u"KOVI_COMPLETION_NONCE"] = u"n";
    api.failCall("GetEnvironmentVariableW", 8, 2);  // the reading call of the file variable
    win32::ScopedApi scope(api);
    EXPECT_EQ(messageOf([] { selfNormalFailureCommand(); }),
              "GetEnvironmentVariableW failed with Win32 error 8");
    EXPECT_EQ(api.callNames(), (Names{"GetEnvironmentVariableW", "GetEnvironmentVariableW"}));
    EXPECT_TRUE(api.files.empty());
}

TEST(SelfTerminatedCommand, TerminatesTheOwnProcessWithOneThenExitsWithOne) {
    struct Case {
        const char* name;
        std::function<void(fake::FakeApi&)> script;
        Names calls;
    };
    const Case cases[] = {
        // TerminateProcess of the own process ends it there.
        {"terminate ends the process",
         [](fake::FakeApi& api) { api.terminateSelfReturns = false; },
         {"GetCurrentProcess", "TerminateProcess"}},
        // Should it come back, succeeded or not, ExitProcess ends it.
        {"terminate returns",
         [](fake::FakeApi& api) { api.terminateSelfReturns = true; },
         {"GetCurrentProcess", "TerminateProcess", "ExitProcess"}},
        {"terminate fails",
         [](fake::FakeApi& api) { api.failCall("TerminateProcess", 5); },
         {"GetCurrentProcess", "TerminateProcess", "ExitProcess"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeApi api;
        api.environment[u"KOVI_COMPLETION_FILE"] = kFile;
        api.environment[u"KOVI_COMPLETION_NONCE"] = u"n";
        api.files[kFile] = "untouched";
        c.script(api);
        win32::ScopedApi scope(api);
        std::optional<win32::UINT> exitCode;
        try {
            selfTerminatedCommand();
        } catch (const fake::ProcessExit& exit) {
            exitCode = exit.exitCode;
        }
        EXPECT_EQ(exitCode, std::optional<win32::UINT>(1u));
        EXPECT_EQ(api.callNames(), c.calls);
        EXPECT_EQ(api.calls[1].detail, "TerminateProcess(1)");
        EXPECT_EQ(api.calls[1].handle, api.calls[0].handle);  // the own process's pseudo handle
        if (c.calls.size() == 3) {
            EXPECT_EQ(api.calls[2].detail, "ExitProcess(1)");
        }
        EXPECT_EQ(api.files[kFile], "untouched");
    }
}

}  // namespace
}  // namespace kovi
