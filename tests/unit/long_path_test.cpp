// The extended-length form of path operands: when a path gets it, which form,
// and that the operand itself stays as given everywhere but in the file calls.
#include "win/long_path.h"

#include <gtest/gtest.h>

#include <string>

#include "runner/managed_process.h"
#include "tests/support/fake_api.h"

namespace kovi {
namespace {

using fake::FakeApi;

// A path of the given length under C:\ (at least 4).
std::u16string driveAbsolute(std::size_t length) {
    return u"C:\\" + std::u16string(length - 3, u'd');
}

TEST(LongPathForm, OnlyAFullFormOverTheClassicLimitGetsThePrefix) {
    const std::u16string deepDirectory = u"C:\\" + std::u16string(250, u'w');
    const struct {
        const char* name;
        std::u16string path;
        PathUse use;
        std::u16string currentDirectory;
        std::u16string expected;
        bool looksUp;  // whether GetFullPathNameW is asked
    } cases[] = {
        {"a short absolute file", u"C:\\runs\\r.json", PathUse::File, u"C:\\work",
         u"C:\\runs\\r.json", false},
        {"an absolute file of 259", driveAbsolute(259), PathUse::File, u"C:\\work",
         driveAbsolute(259), false},
        {"an absolute file of 260", driveAbsolute(260), PathUse::File, u"C:\\work",
         u"\\\\?\\" + driveAbsolute(260), true},
        {"a directory of 247", driveAbsolute(247), PathUse::NewDirectory, u"C:\\work",
         driveAbsolute(247), false},
        {"a directory of 248", driveAbsolute(248), PathUse::NewDirectory, u"C:\\work",
         u"\\\\?\\" + driveAbsolute(248), true},
        {"a short relative file", u"done.txt", PathUse::File, u"C:\\work", u"done.txt", true},
        {"a short relative file under a deep current directory", u"a\\done.txt", PathUse::File,
         deepDirectory, u"\\\\?\\" + deepDirectory + u"\\a\\done.txt", true},
        {"a long UNC path", u"\\\\server\\share\\" + std::u16string(250, u'u'), PathUse::File,
         u"C:\\work", u"\\\\?\\UNC\\server\\share\\" + std::u16string(250, u'u'), true},
        {"already extended", u"\\\\?\\" + driveAbsolute(400), PathUse::File, u"C:\\work",
         u"\\\\?\\" + driveAbsolute(400), false},
        {"a device", u"\\\\.\\pipe\\" + std::u16string(300, u'p'), PathUse::File, u"C:\\work",
         u"\\\\.\\pipe\\" + std::u16string(300, u'p'), false},
        {"empty", u"", PathUse::File, u"C:\\work", u"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApi fake;
        fake.currentDirectory = c.currentDirectory;
        std::u16string form;
        {
            win32::ScopedApi scope(fake);
            form = longPathForm(c.path, c.use);
        }
        EXPECT_EQ(fake::narrow(form), fake::narrow(c.expected));
        EXPECT_EQ(!fake.callsNamed("GetFullPathNameW").empty(), c.looksUp);
    }
}

TEST(LongPathForm, APathWhoseFullFormCannotBeHadStaysAsGiven) {
    for (const int failing : {1, 2}) {  // the sizing call, then the filling one
        SCOPED_TRACE(failing);
        FakeApi fake;
        fake.currentDirectory = u"C:\\" + std::u16string(300, u'w');
        fake.failCall("GetFullPathNameW", win32::ERROR_INVALID_NAME, failing);
        win32::ScopedApi scope(fake);
        EXPECT_EQ(fake::narrow(longPathForm(u"done.txt", PathUse::File)), "done.txt");
    }
}

// A relative completion path under a deep current directory: on Windows the
// file calls get its extended-length form; the child and the messages get
// the operand as given.
TEST(LongPathForm, TheRunsFileCallsGetTheFormAndTheChildTheOperand) {
    FakeApi fake;
    fake.currentDirectory = u"C:\\" + std::u16string(300, u'w');
    const std::u16string completion = u"done.txt";
    const std::u16string result = u"result.json";
#ifdef _WIN32
    const std::string prefix = "\\\\?\\" + fake::narrow(fake.currentDirectory) + "\\";
#else
    const std::string prefix;
#endif
    fake.child = [&](FakeApi& f) {
        f.files[u"\\\\?\\" + f.currentDirectory + u"\\" + completion] =
            "KOVI_COMPLETE_V1 n SUCCEEDED\n";
        f.files[completion] = "KOVI_COMPLETE_V1 n SUCCEEDED\n";
    };
    {
        win32::ScopedApi scope(fake);
        ASSERT_EQ(runManagedProcess(result, completion, u"n", {u"C:\\app.exe"}), 0);
    }
    EXPECT_EQ(fake.environment[u"KOVI_COMPLETION_FILE"], completion);
    EXPECT_EQ(fake.callsNamed("DeleteFileW").at(0).detail, "DeleteFileW(" + prefix + "done.txt)");
    const std::vector<FakeApi::Call> opens = fake.callsNamed("CreateFileW");
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].detail, "CreateFileW(" + prefix + "done.txt, 0x80000000, 7, 3, 0x80)");
    EXPECT_EQ(opens[1].detail,
              "CreateFileW(" + prefix + "result.json, 0x40000000, 0, 2, 0x80000080)");
}

}  // namespace
}  // namespace kovi
