// toUtf8 through the fake seam, which hands the conversion on to the build's
// own platform: the lenient conversion rules, and the two calls it makes.
#include "win/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/fake_api.h"

namespace kovi {
namespace {

using Names = std::vector<std::string>;

TEST(ToUtf8, EmptyTextIsEmptyWithoutAPlatformCall) {
    fake::FakeApi api;
    win32::ScopedApi scope(api);
    EXPECT_EQ(toUtf8(u""), "");
    EXPECT_TRUE(api.calls.empty());
}

TEST(ToUtf8, EncodesLenientlyWithoutNulOrByteOrderMark) {
    struct Case {
        const char* name;
        std::u16string text;
        std::string bytes;
    };
    const Case cases[] = {
        {"ASCII", u"KOVI_COMPLETE_V1 n SUCCEEDED\n", "KOVI_COMPLETE_V1 n SUCCEEDED\n"},
        {"U+00E9", u"\u00e9", "\xC3\xA9"},
        {"U+20AC", u"\u20ac", "\xE2\x82\xAC"},
        {"surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"lone high surrogate", std::u16string(1, char16_t{0xD800}), "\xEF\xBF\xBD"},
        {"lone low surrogate between letters", std::u16string{u'a', char16_t{0xDC00}, u'b'},
         "a\xEF\xBF\xBD" "b"},
        {"reversed pair", std::u16string{char16_t{0xDE00}, char16_t{0xD83D}},
         "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"code unit zero", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeApi api;
        win32::ScopedApi scope(api);
        EXPECT_EQ(toUtf8(c.text), c.bytes);
        const std::string length = std::to_string(c.text.size());
        const std::string size = std::to_string(c.bytes.size());
        ASSERT_EQ(api.calls.size(), 2u);
        EXPECT_EQ(api.calls[0].detail, "WideCharToMultiByte(65001, 0, " + length + ", 0)");
        EXPECT_EQ(api.calls[1].detail, "WideCharToMultiByte(65001, 0, " + length + ", " + size + ")");
    }
}

TEST(ToUtf8, ASizingCallAnsweringZeroFailsBeforeAnyFillingCall) {
    fake::FakeApi api;
    api.failCall("WideCharToMultiByte", 87);
    win32::ScopedApi scope(api);
    try {
        toUtf8(u"record");
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), "UTF-8 conversion failed");
    }
    EXPECT_EQ(api.callNames(), Names{"WideCharToMultiByte"});
}

// The strict conversion refuses every unpaired surrogate, except, on the host
// build, those that stand for a stray byte of an argument or environment value:
// they give that byte back.
TEST(ToUtf8Strict, RefusesTextThatIsNotWellFormedAndConvertsTheRest) {
    struct Case {
        const char* name;
        std::u16string text;
        std::optional<std::string> bytes;  // none: refused
    };
#ifdef _WIN32
    const std::optional<std::string> strayByte;  // a lone surrogate like any other
#else
    const std::optional<std::string> strayByte = std::string("\x80\xFF");
#endif
    const Case cases[] = {
        {"ASCII", u"KOVI_COMPLETE_V1 n SUCCEEDED\n", "KOVI_COMPLETE_V1 n SUCCEEDED\n"},
        {"U+00E9", u"\u00e9", "\xC3\xA9"},
        {"surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"lone high surrogate", std::u16string{u'A', char16_t{0xD800}}, std::nullopt},
        {"lone high surrogate at the end of a pair", std::u16string{char16_t{0xD83D}, char16_t{0xD83D}, char16_t{0xDE00}}, std::nullopt},
        {"lone low surrogate", std::u16string{u'a', char16_t{0xDC00}, u'b'}, std::nullopt},
        {"low surrogate just below the stray bytes", std::u16string(1, char16_t{0xDC7F}), std::nullopt},
        {"low surrogate just above the stray bytes", std::u16string(1, char16_t{0xDD00}), std::nullopt},
        {"reversed pair", std::u16string{char16_t{0xDE00}, char16_t{0xD83D}}, std::nullopt},
        {"the units of stray bytes", std::u16string{char16_t{0xDC80}, char16_t{0xDCFF}}, strayByte},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeApi api;
        win32::ScopedApi scope(api);
        EXPECT_EQ(toUtf8Strict(c.text), c.bytes);
        EXPECT_EQ(api.calls.at(0).detail,
                  "WideCharToMultiByte(65001, 128, " + std::to_string(c.text.size()) + ", 0)");
        EXPECT_EQ(api.calls.size(), c.bytes ? 2u : 1u);

        fake::FakeApi sizing;
        win32::ScopedApi sizingScope(sizing);
        EXPECT_EQ(isWellFormedUtf16(c.text), c.bytes.has_value());
        EXPECT_EQ(sizing.calls.size(), 1u);  // the sizing call alone
    }
}

TEST(ToUtf8Strict, AnyOtherFailureOfTheConversionIsRaised) {
    fake::FakeApi api;
    api.failCall("WideCharToMultiByte", win32::ERROR_INVALID_PARAMETER);
    win32::ScopedApi scope(api);
    EXPECT_THROW(
        {
            try {
                toUtf8Strict(u"record");
            } catch (const std::runtime_error& failure) {
                EXPECT_STREQ(failure.what(), "UTF-8 conversion failed");
                throw;
            }
        },
        std::runtime_error);
}

}  // namespace
}  // namespace kovi
