// win32FailureText: the operation name unchanged, the fixed middle, and the
// thread's last error in unsigned decimal.
#include "win/failure_text.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/fake_api.h"

namespace kovi {
namespace {

TEST(Win32FailureText, PrintsTheLastErrorInUnsignedDecimal) {
    struct Case {
        win32::DWORD code;
        const char* text;
    };
    const Case cases[] = {
        {0, "CreateFileW failed with Win32 error 0"},
        {32, "CreateFileW failed with Win32 error 32"},
        {2147483648u, "CreateFileW failed with Win32 error 2147483648"},
        {4294967295u, "CreateFileW failed with Win32 error 4294967295"},
    };
    for (const Case& c : cases) {
        fake::FakeApi api;
        api.SetLastError(c.code);
        win32::ScopedApi scope(api);
        EXPECT_EQ(win32FailureText("CreateFileW"), c.text);
    }
}

TEST(Win32FailureText, UsesTheOperationNameAsGiven) {
    fake::FakeApi api;
    api.SetLastError(5);
    win32::ScopedApi scope(api);
    EXPECT_EQ(win32FailureText("any text, spaces too"), "any text, spaces too failed with Win32 error 5");
    EXPECT_EQ(win32FailureText(""), " failed with Win32 error 5");
}

}  // namespace
}  // namespace kovi
