// writeFileThrough and readFileBounded against the fake seam: what they pass
// to each call, and for every failing step the message, the code in it (the
// failing call's, never the clean-up close's), how often the handle was
// closed, the order of the calls, and what stays in the file.
#include "win/files.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/failure_message.h"
#include "tests/support/fake_api.h"

namespace kovi {
namespace {

using Names = std::vector<std::string>;

const std::u16string kPath = u"C:\\data\\out.txt";

using testing_support::messageOf;

// The number of closes of each handle handed out, in the order handed out.
std::vector<int> closesOf(const fake::FakeApi& api) {
    std::vector<int> counts;
    for (const auto& [handle, count] : api.closeCounts) counts.push_back(count);
    return counts;
}

TEST(WriteFileThrough, OpensWithoutSharingWithWriteThroughThenWritesFlushesAndCloses) {
    fake::FakeApi api;
    win32::ScopedApi scope(api);
    writeFileThrough(kPath, "record\n", win32::CREATE_ALWAYS);

    EXPECT_EQ(api.callNames(), (Names{"CreateFileW", "WriteFile", "FlushFileBuffers", "CloseHandle"}));
    EXPECT_EQ(api.calls[0].detail, "CreateFileW(C:\\data\\out.txt, 0x40000000, 0, 2, 0x80000080)");
    EXPECT_EQ(api.calls[1].detail, "WriteFile(7)");
    for (std::size_t i = 1; i < api.calls.size(); ++i) EXPECT_EQ(api.calls[i].handle, api.calls[0].handle);
    EXPECT_TRUE(api.everyHandleClosedOnce());
    EXPECT_EQ(api.files[kPath], "record\n");
}

TEST(WriteFileThrough, PassesTheDispositionAndMakesAZeroLengthWriteForEmptyContent) {
    fake::FakeApi api;
    win32::ScopedApi scope(api);
    writeFileThrough(kPath, std::string_view(), win32::CREATE_NEW);

    EXPECT_EQ(api.callNames(), (Names{"CreateFileW", "WriteFile", "FlushFileBuffers", "CloseHandle"}));
    EXPECT_EQ(api.calls[0].detail, "CreateFileW(C:\\data\\out.txt, 0x40000000, 0, 1, 0x80000080)");
    EXPECT_EQ(api.calls[1].detail, "WriteFile(0)");
    ASSERT_EQ(api.files.count(kPath), 1u);
    EXPECT_EQ(api.files[kPath], "");
}

TEST(WriteFileThrough, CreateNewOnAnExistingFileFailsAtTheOpenAndLeavesIt) {
    fake::FakeApi api;
    api.files[kPath] = "old content";
    win32::ScopedApi scope(api);
    EXPECT_EQ(messageOf([] { writeFileThrough(kPath, "new", win32::CREATE_NEW); }),
              "CreateFileW failed with Win32 error 80");
    EXPECT_EQ(api.callNames(), Names{"CreateFileW"});
    EXPECT_EQ(api.files[kPath], "old content");
}

struct FailureCase {
    const char* name;
    std::function<void(fake::FakeApi&)> script;
    std::string message;
    Names calls;
    std::vector<int> closes;  // per handle handed out
};

TEST(WriteFileThrough, EveryFailingStepReportsItsOwnCodeAndClosesTheHandleOnce) {
    // The file existed with a longer content; CREATE_ALWAYS truncates it at the
    // open, so a failure after the open leaves what reached the file.
    struct WriteCase {
        FailureCase failure;
        std::string contentAfterwards;
    };
    const std::vector<WriteCase> cases = {
        {{"open fails",
          [](fake::FakeApi& api) { api.failCall("CreateFileW", 3); },
          "CreateFileW failed with Win32 error 3",
          {"CreateFileW"},
          {}},
         "an older and longer content"},
        {{"write fails",
          [](fake::FakeApi& api) { api.failCall("WriteFile", 112); },
          "WriteFile failed with Win32 error 112",
          {"CreateFileW", "WriteFile", "CloseHandle"},
          {1}},
         ""},
        // A short write is no error of the call: the code is what the thread
        // holds, here ERROR_ALREADY_EXISTS from opening the existing file.
        {{"short write",
          [](fake::FakeApi& api) { api.shortTransfer("WriteFile"); },
          "WriteFile failed with Win32 error 183",
          {"CreateFileW", "WriteFile", "CloseHandle"},
          {1}},
         "recor"},
        {{"flush fails",
          [](fake::FakeApi& api) { api.failCall("FlushFileBuffers", 29); },
          "FlushFileBuffers failed with Win32 error 29",
          {"CreateFileW", "WriteFile", "FlushFileBuffers", "CloseHandle"},
          {1}},
         "record"},
        {{"close fails",
          [](fake::FakeApi& api) { api.failCall("CloseHandle", 1117); },
          "CloseHandle failed with Win32 error 1117",
          {"CreateFileW", "WriteFile", "FlushFileBuffers", "CloseHandle"},
          {1}},
         "record"},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.failure.name);
        fake::FakeApi api;
        api.files[kPath] = "an older and longer content";
        c.failure.script(api);
        win32::ScopedApi scope(api);
        EXPECT_EQ(messageOf([] { writeFileThrough(kPath, "record", win32::CREATE_ALWAYS); }),
                  c.failure.message);
        EXPECT_EQ(api.callNames(), c.failure.calls);
        EXPECT_EQ(closesOf(api), c.failure.closes);
        EXPECT_EQ(api.files[kPath], c.contentAfterwards);
    }
}

TEST(ReadFileBounded, OpensSharingEverythingAndReadsTheWholeFileInOneCall) {
    fake::FakeApi api;
    api.files[kPath] = "KOVI_COMPLETE_V1 n SUCCEEDED\n";
    win32::ScopedApi scope(api);
    EXPECT_EQ(readFileBounded(kPath), "KOVI_COMPLETE_V1 n SUCCEEDED\n");

    EXPECT_EQ(api.callNames(), (Names{"CreateFileW", "GetFileSizeEx", "ReadFile", "CloseHandle"}));
    EXPECT_EQ(api.calls[0].detail, "CreateFileW(C:\\data\\out.txt, 0x80000000, 7, 3, 0x80)");
    EXPECT_EQ(api.calls[2].detail, "ReadFile(29)");
    EXPECT_TRUE(api.everyHandleClosedOnce());
}

TEST(ReadFileBounded, ReadsAnEmptyFileWithoutAReadCall) {
    fake::FakeApi api;
    api.files[kPath] = "";
    win32::ScopedApi scope(api);
    EXPECT_EQ(readFileBounded(kPath), "");
    EXPECT_EQ(api.callNames(), (Names{"CreateFileW", "GetFileSizeEx", "CloseHandle"}));
    EXPECT_TRUE(api.everyHandleClosedOnce());
}

TEST(ReadFileBounded, ReadsExactlyTheLimitAndRefusesOneByteMore) {
    {
        fake::FakeApi api;
        api.files[kPath] = std::string(1048576, 'x');
        win32::ScopedApi scope(api);
        EXPECT_EQ(readFileBounded(kPath), std::string(1048576, 'x'));
        EXPECT_EQ(api.callsNamed("ReadFile").at(0).detail, "ReadFile(1048576)");
    }
    {
        fake::FakeApi api;
        api.files[kPath] = std::string(1048577, 'x');
        api.SetLastError(4242);  // what the thread holds: the size query itself succeeded
        win32::ScopedApi scope(api);
        EXPECT_EQ(messageOf([] { readFileBounded(kPath); }),
                  "GetFileSizeEx failed with Win32 error 4242");
        EXPECT_EQ(api.callNames(), (Names{"CreateFileW", "GetFileSizeEx", "CloseHandle"}));
        EXPECT_TRUE(api.everyHandleClosedOnce());
    }
}

TEST(ReadFileBounded, EveryFailingStepReportsItsOwnCodeAndClosesTheHandleOnce) {
    const std::vector<FailureCase> cases = {
        {"open fails",
         [](fake::FakeApi& api) { api.failCall("CreateFileW", 2); },
         "CreateFileW failed with Win32 error 2",
         {"CreateFileW"},
         {}},
        {"size query fails",
         [](fake::FakeApi& api) { api.failCall("GetFileSizeEx", 1784); },
         "GetFileSizeEx failed with Win32 error 1784",
         {"CreateFileW", "GetFileSizeEx", "CloseHandle"},
         {1}},
        // A negative size is over the limit when taken as unsigned.
        {"negative size",
         [](fake::FakeApi& api) { api.reportedFileSize = -1; },
         "GetFileSizeEx failed with Win32 error 4242",
         {"CreateFileW", "GetFileSizeEx", "CloseHandle"},
         {1}},
        {"read fails",
         [](fake::FakeApi& api) { api.failCall("ReadFile", 30); },
         "ReadFile failed with Win32 error 30",
         {"CreateFileW", "GetFileSizeEx", "ReadFile", "CloseHandle"},
         {1}},
        {"short read",
         [](fake::FakeApi& api) { api.shortTransfer("ReadFile"); },
         "ReadFile failed with Win32 error 4242",
         {"CreateFileW", "GetFileSizeEx", "ReadFile", "CloseHandle"},
         {1}},
        // The file shrank after the size query: the read comes back short.
        {"file shrank",
         [](fake::FakeApi& api) { api.reportedFileSize = 40; },
         "ReadFile failed with Win32 error 4242",
         {"CreateFileW", "GetFileSizeEx", "ReadFile", "CloseHandle"},
         {1}},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeApi api;
        api.files[kPath] = "twenty-one bytes long";
        api.SetLastError(4242);
        c.script(api);
        win32::ScopedApi scope(api);
        EXPECT_EQ(messageOf([] { readFileBounded(kPath); }), c.message);
        EXPECT_EQ(api.callNames(), c.calls);
        EXPECT_EQ(closesOf(api), c.closes);
        EXPECT_EQ(api.files[kPath], "twenty-one bytes long");
    }
}

TEST(ReadFileBounded, AFileThatGrewAfterTheSizeQueryIsReadAtTheQueriedLength) {
    fake::FakeApi api;
    api.files[kPath] = "abcdef";
    api.reportedFileSize = 3;
    win32::ScopedApi scope(api);
    EXPECT_EQ(readFileBounded(kPath), "abc");
}

TEST(ReadFileBounded, AFailedCloseAfterAGoodReadIsNotReported) {
    fake::FakeApi api;
    api.files[kPath] = "content";
    api.failCall("CloseHandle", 6);
    win32::ScopedApi scope(api);
    EXPECT_EQ(readFileBounded(kPath), "content");
    EXPECT_EQ(closesOf(api), std::vector<int>{1});
}

}  // namespace
}  // namespace kovi
