// The durability probe against the fake seam: the order of its calls, the
// message and the leftovers of every failing step, its names and its token.
// The directory creation is the standard library's and runs on the real file
// system, in a temporary directory.
#include "probe/durability_probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "platform/native_text.h"
#include "tests/support/fake_api.h"

namespace kovi {
namespace {

namespace fs = std::filesystem;

const std::string kContent = "kovi-windows-durability-v1\n";
// A lasting failure (a write-protected medium), which no build retries.
constexpr win32::DWORD kWriteProtected = 19;
const std::string kPassLine =
    "{\"profile\":\"kovi-windows-native-helper/1\",\"status\":\"PASS\","
    "\"check\":\"write-through-publication\"}\n";

#ifdef _WIN32
const std::u16string kSeparator = u"\\";
#else
const std::u16string kSeparator = u"/";
#endif

// The narrow text by which the message names a path.
std::string narrowPath(const std::u16string& path) {
#ifdef _WIN32
    return platform::toFilesystemPath(path).string();
#else
    return platform::wideToBytes(path);
#endif
}

struct Outcome {
    bool passed = false;
    std::string message;  // of the failure
    bool filesystemError = false;
    std::error_code code;  // of a filesystem error
    fs::path path;         // of a filesystem error
    std::string output;    // the line the probe hands over to be written
};

Outcome probeWith(fake::FakeApi& api, const std::u16string& directory) {
    Outcome outcome;
    {
        win32::ScopedApi scope(api);
        try {
            outcome.output = runDurabilityProbe(directory);
            outcome.passed = true;
        } catch (const fs::filesystem_error& failure) {
            outcome.message = failure.what();
            outcome.filesystemError = true;
            outcome.code = failure.code();
            outcome.path = failure.path1();
        } catch (const std::runtime_error& failure) {
            outcome.message = failure.what();
        }
    }
    return outcome;
}

bool madeFileCalls(const fake::FakeApi& api) {
    for (const auto& call : api.calls) {
        if (call.name != "WideCharToMultiByte") return true;  // the message's own text conversion
    }
    return false;
}

class DurabilityProbe : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        root = fs::temp_directory_path() /
               ("kovi-probe-unit-" + std::to_string(random()) + "-" + std::to_string(random()));
        fs::create_directory(root);
        rootText = platform::fromFilesystemPath(root);
        directory = rootText + kSeparator + u"probe";
        pending = directory + kSeparator + u".kovi-pending-7-905";
        committed = directory + kSeparator + u"kovi-committed-7-905";
    }

    void TearDown() override {
        std::error_code ignored;
        fs::current_path(startDirectory, ignored);
        fs::remove_all(root, ignored);
    }

    fs::path startDirectory = fs::current_path();
    fs::path root;
    std::u16string rootText;
    std::u16string directory;
    std::u16string pending;
    std::u16string committed;
};

TEST_F(DurabilityProbe, PassMakesTheCallsInOrderAndLeavesNothing) {
    fake::FakeApi api;
    std::string contentAtRename;
    api.onCall = [&](fake::FakeApi& self, const fake::FakeApi::Call& call) {
        if (call.name == "MoveFileExW") contentAtRename = self.files[pending];
    };

    const Outcome outcome = probeWith(api, directory);

    ASSERT_TRUE(outcome.passed) << outcome.message;
    EXPECT_EQ(outcome.output, kPassLine);
    EXPECT_EQ(contentAtRename, kContent);
    EXPECT_TRUE(api.files.empty());
    EXPECT_TRUE(api.everyHandleClosedOnce());
    EXPECT_TRUE(fs::is_directory(root / "probe"));

    const std::string p = fake::narrow(pending);
    const std::string c = fake::narrow(committed);
    std::vector<std::string> details;
    for (const auto& call : api.calls) details.push_back(call.detail);
    const std::vector<std::string> expected = {
        "GetTickCount64",
        "GetCurrentProcessId",
        "CreateFileW(" + p + ", 0x40000000, 0, 1, 0x80000080)",
        "WriteFile(27)",
        "FlushFileBuffers",
        "CloseHandle",
        "MoveFileExW(" + p + ", " + c + ", 9)",
        // The committed file flushed after the rename, which only changed its name.
        "CreateFileW(" + c + ", 0x40000000, 7, 3, 0x80)",
        "FlushFileBuffers",
        "CloseHandle",
        "CreateFileW(" + c + ", 0x80000000, 7, 3, 0x80)",
        "GetFileSizeEx",
        "ReadFile(27)",
        "CloseHandle",
        "DeleteFileW(" + c + ")",
    };
    EXPECT_EQ(details, expected);
}

TEST_F(DurabilityProbe, StillPassesWhenTheCommittedFileCannotBeDeletedOrExistedBefore) {
    {
        SCOPED_TRACE("the deletion of the committed file fails");
        fake::FakeApi api;
        api.failCall("DeleteFileW", kWriteProtected);
        const Outcome outcome = probeWith(api, directory);
        EXPECT_TRUE(outcome.passed) << outcome.message;
        EXPECT_EQ(outcome.output, kPassLine);
        const std::map<std::u16string, std::string> left = {{committed, kContent}};
        EXPECT_EQ(api.files, left);
    }
    {
        SCOPED_TRACE("a committed file of the same name is replaced");
        fake::FakeApi api;
        api.files[committed] = "stale content of an earlier probe";
        const Outcome outcome = probeWith(api, directory);
        EXPECT_TRUE(outcome.passed) << outcome.message;
        EXPECT_EQ(outcome.output, kPassLine);
        EXPECT_TRUE(api.files.empty());
    }
}

TEST_F(DurabilityProbe, EachFailingStepGivesItsMessageAndLeavesItsFiles) {
    using Files = std::map<std::u16string, std::string>;
    // Gives the committed file other bytes just before it is read back.
    const auto readBackGives = [this](std::string bytes) {
        return [this, bytes](fake::FakeApi& api) {
            api.onCall = [this, bytes](fake::FakeApi& self, const fake::FakeApi::Call& call) {
                if (call.detail.rfind("CreateFileW(" + fake::narrow(committed) + ",", 0) == 0) {
                    self.files[committed] = bytes;
                }
            };
        };
    };
    struct Case {
        const char* step;
        std::function<void(fake::FakeApi&)> script;
        std::string message;
        Files left;
        std::string lastCall;  // nothing follows the failure but its clean-up
    };
    const Case cases[] = {
        {"pending open", [](fake::FakeApi& api) { api.failCall("CreateFileW", kWriteProtected); },
         "CreateFileW failed with Win32 error 19", {}, "CreateFileW"},
        {"pending name taken",
         [this](fake::FakeApi& api) { api.files[pending] = "leftover"; },
         "CreateFileW failed with Win32 error 80", {{pending, "leftover"}}, "CreateFileW"},
        {"write", [](fake::FakeApi& api) { api.failCall("WriteFile", 112); },
         "WriteFile failed with Win32 error 112", {{pending, ""}}, "CloseHandle"},
        {"flush", [](fake::FakeApi& api) { api.failCall("FlushFileBuffers", 29); },
         "FlushFileBuffers failed with Win32 error 29", {{pending, kContent}}, "CloseHandle"},
        {"close", [](fake::FakeApi& api) { api.failCall("CloseHandle", 5); },
         "CloseHandle failed with Win32 error 5", {{pending, kContent}}, "CloseHandle"},
        {"rename", [](fake::FakeApi& api) { api.failCall("MoveFileExW", kWriteProtected); },
         "MoveFileExW failed with Win32 error 19", {}, "DeleteFileW"},
        {"rename, and the deletion of the pending file fails too",
         [](fake::FakeApi& api) {
             api.failCall("MoveFileExW", 17);
             api.failCall("DeleteFileW", kWriteProtected);
         },
         "MoveFileExW failed with Win32 error 17", {{pending, kContent}}, "DeleteFileW"},
        {"committed file's open for the flush",
         [](fake::FakeApi& api) { api.failCall("CreateFileW", kWriteProtected, 2); },
         "CreateFileW failed with Win32 error 19", {}, "DeleteFileW"},
        {"committed file's flush",
         [](fake::FakeApi& api) { api.failCall("FlushFileBuffers", 1117, 2); },
         "FlushFileBuffers failed with Win32 error 1117", {}, "DeleteFileW"},
        {"read-back open", [](fake::FakeApi& api) { api.failCall("CreateFileW", 32, 3); },
         "CreateFileW failed with Win32 error 32", {{committed, kContent}}, "CreateFileW"},
        {"read-back size", [](fake::FakeApi& api) { api.failCall("GetFileSizeEx", 6); },
         "GetFileSizeEx failed with Win32 error 6", {{committed, kContent}}, "CloseHandle"},
        {"read-back read", [](fake::FakeApi& api) { api.failCall("ReadFile", 30); },
         "ReadFile failed with Win32 error 30", {{committed, kContent}}, "CloseHandle"},
        {"mismatch in one byte", readBackGives("kovi-windows-durability-v2\n"),
         "durability probe read-back mismatch", {}, "DeleteFileW"},
        {"mismatch, line feed missing", readBackGives("kovi-windows-durability-v1"),
         "durability probe read-back mismatch", {}, "DeleteFileW"},
        {"mismatch, carriage return added", readBackGives("kovi-windows-durability-v1\r\n"),
         "durability probe read-back mismatch", {}, "DeleteFileW"},
        {"mismatch, longer", readBackGives(kContent + kContent),
         "durability probe read-back mismatch", {}, "DeleteFileW"},
        {"mismatch, empty", readBackGives(""), "durability probe read-back mismatch", {},
         "DeleteFileW"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        fake::FakeApi api;
        c.script(api);
        const Outcome outcome = probeWith(api, directory);
        EXPECT_FALSE(outcome.passed);
        EXPECT_FALSE(outcome.filesystemError);
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_EQ(outcome.output, "");
        EXPECT_EQ(api.files, c.left);
        ASSERT_FALSE(api.calls.empty());
        EXPECT_EQ(api.calls.back().name, c.lastCall);
        EXPECT_TRUE(api.everyHandleClosedOnce());
    }
}

TEST_F(DurabilityProbe, FailedRenameDeletesThePendingFileAfterTakingTheRenamesCode) {
    fake::FakeApi api;
    api.failCall("MoveFileExW", kWriteProtected);
    api.failCall("DeleteFileW", win32::ERROR_DISK_FULL);
    const Outcome outcome = probeWith(api, directory);
    EXPECT_EQ(outcome.message, "MoveFileExW failed with Win32 error 19");
    const auto deletions = api.callsNamed("DeleteFileW");
    ASSERT_EQ(deletions.size(), 1u);
    EXPECT_EQ(deletions[0].detail, "DeleteFileW(" + fake::narrow(pending) + ")");
    EXPECT_EQ(api.GetLastError(), win32::ERROR_DISK_FULL);  // the deletion did run last
}

TEST_F(DurabilityProbe, TokenIsProcessIdThenTickCountInPlainDecimal) {
    struct Case {
        win32::DWORD processId;
        win32::ULONGLONG tickCount;
        std::u16string token;
    };
    const Case cases[] = {
        {7, 905, u"7-905"},
        {0, 0, u"0-0"},
        {10, 100, u"10-100"},
        {4294967295u, 18446744073709551615u, u"4294967295-18446744073709551615"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fake::narrow(c.token));
        fake::FakeApi api;
        api.processId = c.processId;
        api.tickCount = c.tickCount;
        const Outcome outcome = probeWith(api, directory);
        ASSERT_TRUE(outcome.passed) << outcome.message;
        const std::string p = fake::narrow(directory + kSeparator + u".kovi-pending-" + c.token);
        const std::string k = fake::narrow(directory + kSeparator + u"kovi-committed-" + c.token);
        const auto moves = api.callsNamed("MoveFileExW");
        ASSERT_EQ(moves.size(), 1u);
        EXPECT_EQ(moves[0].detail, "MoveFileExW(" + p + ", " + k + ", 9)");
    }
}

TEST_F(DurabilityProbe, NamesJoinTheOperandOnceAndMissingDirectoriesAreMade) {
    fs::current_path(root);
#ifdef _WIN32
    const std::u16string drive = platform::fromFilesystemPath(root.root_name());  // "C:"
#endif
    struct Case {
        std::u16string operand;
        std::u16string prefix;  // of the probe file names
        fs::path made;          // a directory that exists afterwards
    };
    std::vector<Case> cases = {
        {rootText + kSeparator + u"a" + kSeparator + u"b" + kSeparator + u"c",
         rootText + kSeparator + u"a" + kSeparator + u"b" + kSeparator + u"c" + kSeparator,
         root / "a" / "b" / "c"},
        {rootText + kSeparator + u"t1" + kSeparator, rootText + kSeparator + u"t1" + kSeparator,
         root / "t1"},
        {rootText + kSeparator + u"t2/", rootText + kSeparator + u"t2/", root / "t2"},
        {u"rel", u"rel" + kSeparator, root / "rel"},
        {u"rel2/x/", u"rel2/x/", root / "rel2" / "x"},
#ifdef _WIN32
        // No separator after a bare drive; drive-relative paths resolve
        // against the current directory of the drive.
        {drive, drive, root},
        {drive + u"rel3", drive + u"rel3\\", root / "rel3"},
#else
        // Every byte of the operand reaches the file system as given.
        {rootText + u"/\xdcff\xdc80", rootText + u"/\xdcff\xdc80/", root / "\xff\x80"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fake::narrow(c.operand));
        fake::FakeApi api;
        const Outcome outcome = probeWith(api, c.operand);
        ASSERT_TRUE(outcome.passed) << outcome.message;
        EXPECT_TRUE(fs::is_directory(c.made));
        const auto moves = api.callsNamed("MoveFileExW");
        ASSERT_EQ(moves.size(), 1u);
        EXPECT_EQ(moves[0].detail, "MoveFileExW(" + fake::narrow(c.prefix) +
                                       ".kovi-pending-7-905, " + fake::narrow(c.prefix) +
                                       "kovi-committed-7-905, 9)");
    }
}

TEST_F(DurabilityProbe, DirectoryThatCannotExistIsAFilesystemErrorInOurOwnForm) {
    std::ofstream(root / "file") << "x";
    const std::u16string file = rootText + kSeparator + u"file";
    const std::string fileText = narrowPath(file);
    struct Case {
        std::u16string operand;
        std::string quoted;  // the operand as the message shows it
        std::error_code code;
    };
#ifdef _WIN32
    // The Win32 error of the directory call that failed: creating the file's own name, or
    // a directory below the file.
    const std::error_code exists(183, std::system_category());  // ERROR_ALREADY_EXISTS
    const std::error_code notFound(3, std::system_category());  // ERROR_PATH_NOT_FOUND
#else
    const std::error_code exists = std::make_error_code(std::errc::not_a_directory);
    const std::error_code notFound = exists;
#endif
    std::vector<Case> cases = {
        {file, fileText, exists},
        {file + kSeparator + u"sub" + kSeparator + u"deeper",
         narrowPath(file + kSeparator + u"sub" + kSeparator + u"deeper"), notFound},
#ifdef _WIN32
        {file + u"/sub", fileText + "/sub", notFound},
        {file + u"\\\u00e9", fileText + "\\\xc3\xa9", notFound},
        {file + u"\\\xd800", fileText + "\\\xef\xbf\xbd", notFound},  // an unpaired surrogate
#else
        {file + u"/we\"ird\\name", fileText + "/we\"ird\\name", notFound},
        {file + u"/\xdcff", fileText + "/\xff", notFound},  // a byte that is not UTF-8
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fake::narrow(c.operand));
        fake::FakeApi api;
        const Outcome outcome = probeWith(api, c.operand);
        ASSERT_TRUE(outcome.filesystemError) << outcome.message;
        EXPECT_EQ(outcome.code, c.code) << outcome.code.message();
        std::string description = c.code.message();
        while (!description.empty() && (description.back() == '.' || description.back() == '\r' ||
                                        description.back() == '\n'))
            description.pop_back();
        EXPECT_EQ(outcome.message, "create_directories: " + description + ": \"" + c.quoted + "\"");
        EXPECT_FALSE(madeFileCalls(api));
        EXPECT_EQ(outcome.output, "");
    }
    EXPECT_FALSE(fs::exists(root / "file" / "sub"));

    fake::FakeApi api;
    EXPECT_EQ(probeWith(api, file).path, root / "file");
}

TEST_F(DurabilityProbe, EmptyOperandIsThePathNotFoundErrorOfTheDirectoryCreation) {
    fake::FakeApi api;
    const Outcome outcome = probeWith(api, u"");
    ASSERT_TRUE(outcome.filesystemError) << outcome.message;
    EXPECT_FALSE(madeFileCalls(api));
#ifdef _WIN32
    EXPECT_EQ(outcome.code, std::error_code(3, std::system_category()));
    // The system's own text for error 3, without the ".\r\n" of the message table.
    const std::string prefix = "create_directories: ";
    const std::string suffix = ": \"\"";
    ASSERT_GT(outcome.message.size(), prefix.size() + suffix.size());
    EXPECT_EQ(outcome.message.substr(0, prefix.size()), prefix);
    EXPECT_EQ(outcome.message.substr(outcome.message.size() - suffix.size()), suffix);
    const std::string description = outcome.message.substr(
        prefix.size(), outcome.message.size() - prefix.size() - suffix.size());
    EXPECT_EQ(outcome.code.message().rfind(description, 0), 0u) << description;
    EXPECT_EQ(description.find_first_of(".\r\n"), std::string::npos) << description;
#else
    EXPECT_EQ(outcome.code, std::errc::no_such_file_or_directory);
    EXPECT_EQ(outcome.message, "create_directories: No such file or directory: \"\"");
#endif
}

}  // namespace
}  // namespace kovi
