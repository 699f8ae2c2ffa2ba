// MoveFileExW of the POSIX layer on the real file system: what it moves and
// the Win32 errors it answers.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "platform/native_text.h"
#include "platform/win32.h"
#include "tests/support/few_descriptors.h"

namespace {

namespace fs = std::filesystem;
using namespace win32;

std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

class PosixMove : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        root = fs::temp_directory_path() /
               ("kovi-move-unit-" + std::to_string(random()) + "-" + std::to_string(random()));
        fs::create_directory(root);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::current_path(startDirectory, ignored);
        fs::remove_all(root, ignored);
    }

    // MoveFileExW on host paths; the last error when it fails, 0 when it succeeds.
    DWORD move(const fs::path& from, const fs::path& to, DWORD flags) {
        const std::u16string wideFrom = platform::fromFilesystemPath(from);
        const std::u16string wideTo = platform::fromFilesystemPath(to);
        SetLastError(0xBADu);
        if (MoveFileExW(wideFrom.c_str(), wideTo.c_str(), flags) != 0) return 0;
        const DWORD code = GetLastError();
        EXPECT_NE(code, 0xBADu);
        return code;
    }

    fs::path startDirectory = fs::current_path();
    fs::path root;
};

constexpr DWORD kPublish = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;

TEST_F(PosixMove, ReplacesAnExistingNewNameWhenAsked) {
    writeFile(root / "from", "new");
    writeFile(root / "to", "old and longer");
    EXPECT_EQ(move(root / "from", root / "to", kPublish), 0u);
    EXPECT_FALSE(fs::exists(root / "from"));
    EXPECT_EQ(contentOf(root / "to"), "new");
}

TEST_F(PosixMove, WithoutReplaceAnExistingNewNameIsAlreadyExists) {
    writeFile(root / "from", "new");
    writeFile(root / "to", "old");
    for (const DWORD flags : {DWORD{0}, MOVEFILE_WRITE_THROUGH}) {
        EXPECT_EQ(move(root / "from", root / "to", flags), ERROR_ALREADY_EXISTS);
        EXPECT_EQ(contentOf(root / "from"), "new");
        EXPECT_EQ(contentOf(root / "to"), "old");
    }
    EXPECT_EQ(move(root / "from", root / "free", MOVEFILE_WRITE_THROUGH), 0u);
    EXPECT_EQ(contentOf(root / "free"), "new");
}

TEST_F(PosixMove, FailuresAnswerTheErrorsWindowsGives) {
    writeFile(root / "file", "x");
    fs::create_directory(root / "directory");
    struct Case {
        const char* what;
        fs::path from;
        fs::path to;
        DWORD error;
    };
    const Case cases[] = {
        {"missing file", root / "absent", root / "to", ERROR_FILE_NOT_FOUND},
        {"empty existing name", fs::path(), root / "to", ERROR_PATH_NOT_FOUND},
        {"missing directory of the existing name", root / "no" / "file", root / "to",
         ERROR_PATH_NOT_FOUND},
        {"missing directory of the new name", root / "file", root / "no" / "to",
         ERROR_PATH_NOT_FOUND},
        {"a file on the way to the new name", root / "file", root / "file" / "to",
         ERROR_PATH_NOT_FOUND},
        {"new name is a directory", root / "file", root / "directory", ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(move(c.from, c.to, kPublish), c.error);
        EXPECT_EQ(contentOf(root / "file"), "x");
        EXPECT_TRUE(fs::is_directory(root / "directory"));
    }
}

// A write-through move needs the new name's directory, for its fsync, and a
// descriptor of the existing name, for its lock: without both it fails before
// it renames, and nothing has moved.
TEST_F(PosixMove, AMoveThatCannotHaveWhatItNeedsRenamesNothing) {
    if (testing_support::kSanitizersNeedDescriptors) GTEST_SKIP() << "the sanitizers need descriptors";
    writeFile(root / "from", "x");
    for (const int left : {0, 1}) {
        SCOPED_TRACE(left);
        DWORD code = 0;
        {
            testing_support::FewDescriptorsLeft few(left);
            ASSERT_TRUE(few.holding());
            code = move(root / "from", root / "to", kPublish);
        }
        EXPECT_EQ(code, ERROR_TOO_MANY_OPEN_FILES);
        EXPECT_EQ(contentOf(root / "from"), "x");
        EXPECT_FALSE(fs::exists(root / "to"));
    }
    testing_support::FewDescriptorsLeft few(2);
    EXPECT_EQ(move(root / "from", root / "to", kPublish), 0u);
}

TEST_F(PosixMove, HonoursTheSharingOfOurOwnHandles) {
    writeFile(root / "from", "new");
    writeFile(root / "to", "old");
    const std::u16string from = platform::fromFilesystemPath(root / "from");
    const std::u16string to = platform::fromFilesystemPath(root / "to");
    struct Case {
        const char* what;
        std::u16string held;
        DWORD shareMode;
        DWORD error;
    };
    const Case cases[] = {
        {"a writer holds the existing name", from, 0, ERROR_SHARING_VIOLATION},
        {"a writer holds the new name", to, 0, ERROR_ACCESS_DENIED},
        {"a reader holds the new name", to, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
         ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DWORD access = c.shareMode == 0 ? GENERIC_WRITE : GENERIC_READ;
        const HANDLE handle = CreateFileW(c.held.c_str(), access, c.shareMode, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_EQ(move(root / "from", root / "to", kPublish), c.error);
        EXPECT_EQ(contentOf(root / "from"), "new");
        EXPECT_EQ(contentOf(root / "to"), "old");
        EXPECT_NE(CloseHandle(handle), FALSE);
    }
    // A reader shares deleting: the file it holds can be moved away.
    const HANDLE reader = CreateFileW(from.c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(move(root / "from", root / "to", kPublish), 0u);
    EXPECT_EQ(contentOf(root / "to"), "new");
    EXPECT_NE(CloseHandle(reader), FALSE);
}

TEST_F(PosixMove, RefusesFlagsItDoesNotImplementAndNullNames) {
    writeFile(root / "from", "x");
    constexpr DWORD kCopyAllowed = 0x2;
    EXPECT_EQ(move(root / "from", root / "to", kPublish | kCopyAllowed), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(fs::exists(root / "from"));
    EXPECT_FALSE(fs::exists(root / "to"));
    EXPECT_EQ(MoveFileExW(u"x", nullptr, kPublish), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(PosixMove, BareRelativeNamesAndEveryByteOfANameWork) {
    fs::current_path(root);
    writeFile("from", "x");
    // A bare new name lives in the current directory, which is the one flushed.
    EXPECT_EQ(move("from", "to", kPublish), 0u);
    EXPECT_EQ(contentOf(root / "to"), "x");
    // Bytes that are not UTF-8 reach the file system unchanged.
    EXPECT_EQ(move("to", "\xff\x80-name", kPublish), 0u);
    EXPECT_EQ(contentOf(root / "\xff\x80-name"), "x");
}

}  // namespace

#endif
