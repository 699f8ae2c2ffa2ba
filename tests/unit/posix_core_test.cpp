// The host build's environment and UTF-8 calls: the answers the program's
// two-call protocols rely on, and the arguments Windows refuses.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "platform/native_text.h"
#include "platform/win32.h"

namespace {

using namespace win32;

Api& api() { return systemApi(); }

TEST(PosixEnvironment, AnswersTheSizingAndReadingCallsAsWindowsDoes) {
    const std::u16string name = u"KOVI_POSIX_CORE_TEST";
    ASSERT_TRUE(api().SetEnvironmentVariableW(name.c_str(), u"a\u00e9\U0001F600"));
    EXPECT_STREQ(::getenv("KOVI_POSIX_CORE_TEST"), "a\xC3\xA9\xF0\x9F\x98\x80");
    // Four UTF-16 code units, and one for the NUL.
    EXPECT_EQ(api().GetEnvironmentVariableW(name.c_str(), nullptr, 0), 5u);
    WCHAR small[4] = {u'x', u'x', u'x', u'x'};
    EXPECT_EQ(api().GetEnvironmentVariableW(name.c_str(), small, 4), 5u);
    WCHAR buffer[5] = {};
    EXPECT_EQ(api().GetEnvironmentVariableW(name.c_str(), buffer, 5), 4u);
    EXPECT_EQ(std::u16string(buffer), u"a\u00e9\U0001F600");

    // Empty text: sizing answers room for the NUL, reading answers 0.
    ASSERT_TRUE(api().SetEnvironmentVariableW(name.c_str(), u""));
    EXPECT_EQ(api().GetEnvironmentVariableW(name.c_str(), nullptr, 0), 1u);
    EXPECT_EQ(api().GetEnvironmentVariableW(name.c_str(), buffer, 1), 0u);

    ASSERT_TRUE(api().SetEnvironmentVariableW(name.c_str(), nullptr));
    EXPECT_EQ(::getenv("KOVI_POSIX_CORE_TEST"), nullptr);
    EXPECT_EQ(api().GetEnvironmentVariableW(name.c_str(), nullptr, 0), 0u);
    EXPECT_EQ(api().GetLastError(), ERROR_ENVVAR_NOT_FOUND);
}

TEST(PosixEnvironment, ValuesThatAreNotUtf8SurviveTheRoundTrip) {
    ASSERT_EQ(::setenv("KOVI_POSIX_CORE_BYTES", "\xFF\xC3(", 1), 0);
    WCHAR buffer[8] = {};
    const DWORD count = api().GetEnvironmentVariableW(u"KOVI_POSIX_CORE_BYTES", buffer, 8);
    ASSERT_EQ(count, 3u);
    ASSERT_TRUE(api().SetEnvironmentVariableW(u"KOVI_POSIX_CORE_COPY", buffer));
    EXPECT_STREQ(::getenv("KOVI_POSIX_CORE_COPY"), "\xFF\xC3(");
    ::unsetenv("KOVI_POSIX_CORE_BYTES");
    ::unsetenv("KOVI_POSIX_CORE_COPY");
}

// Text back into bytes is the exact inverse of the argument decoding: the
// units that stand for stray bytes give those bytes, in both conversions. The
// strict one refuses text that no bytes decode to; the lenient one writes
// every other unpaired surrogate as U+FFFD.
TEST(PosixWideCharToMultiByte, GivesStrayBytesBackAndNothingElseThatIsNotWellFormed) {
    struct Case {
        const char* name;
        std::u16string text;
        std::string lenient;
        bool strictRefuses;
    };
    const Case cases[] = {
        {"stray bytes", std::u16string{u'N', char16_t{0xDC80}, char16_t{0xDCFF}}, "N\x80\xFF", false},
        {"an ill-formed sequence, byte by byte",
         std::u16string{char16_t{0xDCED}, char16_t{0xDCA0}, char16_t{0xDC80}}, "\xED\xA0\x80", false},
        {"a pair", u"\U0001F600", "\xF0\x9F\x98\x80", false},
        // No argument decodes to these units: the bytes stand for U+00E9.
        {"units of bytes that are UTF-8", std::u16string{char16_t{0xDCC3}, char16_t{0xDCA9}},
         "\xC3\xA9", true},
        {"lone high surrogate", std::u16string{u'A', char16_t{0xD800}}, "A\xEF\xBF\xBD", true},
        {"low surrogate below the stray bytes", std::u16string(1, char16_t{0xDC7F}), "\xEF\xBF\xBD", true},
        {"low surrogate above the stray bytes", std::u16string(1, char16_t{0xDD00}), "\xEF\xBF\xBD", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int length = static_cast<int>(c.text.size());
        char out[16] = {};
        ASSERT_EQ(api().WideCharToMultiByte(CP_UTF8, 0, c.text.data(), length, out, sizeof out,
                                            nullptr, nullptr),
                  static_cast<int>(c.lenient.size()));
        EXPECT_EQ(std::string(out, c.lenient.size()), c.lenient);
        api().SetLastError(0);
        const int strict = api().WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, c.text.data(),
                                                     length, nullptr, 0, nullptr, nullptr);
        EXPECT_EQ(strict, c.strictRefuses ? 0 : static_cast<int>(c.lenient.size()));
        EXPECT_EQ(api().GetLastError(), c.strictRefuses ? ERROR_NO_UNICODE_TRANSLATION : 0u);
        // The bytes decode to the same text again.
        if (!c.strictRefuses) {
            EXPECT_EQ(platform::bytesToWide(c.lenient), c.text);
        }
    }
}

TEST(PosixWideCharToMultiByte, SizesFillsAndRefusesAsWindowsDoes) {
    const std::u16string text = u"\u00e9x";
    const int length = static_cast<int>(text.size());
    EXPECT_EQ(api().WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr), 3);
    char out[8] = {};
    EXPECT_EQ(api().WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out, 3, nullptr, nullptr), 3);
    EXPECT_EQ(std::string(out, 3), "\xC3\xA9x");
    // -1: up to and including the NUL.
    EXPECT_EQ(api().WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr), 4);

    EXPECT_EQ(api().WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out, 2, nullptr, nullptr), 0);
    EXPECT_EQ(api().GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    const std::u16string lone(1, char16_t{0xD800});
    EXPECT_EQ(api().WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone.data(), 1, nullptr, 0,
                                        nullptr, nullptr),
              0);
    EXPECT_EQ(api().GetLastError(), ERROR_NO_UNICODE_TRANSLATION);

    struct Refused {
        const char* name;
        int length;
        char* buffer;
        int size;
    };
    const Refused refused[] = {
        {"zero length", 0, nullptr, 0},
        {"length below -1", -2, nullptr, 0},
        {"size without a buffer", length, nullptr, 8},
        {"negative size", length, out, -1},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        api().SetLastError(0);
        EXPECT_EQ(api().WideCharToMultiByte(CP_UTF8, 0, text.data(), r.length, r.buffer, r.size,
                                            nullptr, nullptr),
                  0);
        EXPECT_EQ(api().GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

}  // namespace

#endif  // _WIN32
