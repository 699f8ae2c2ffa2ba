// toUtf8 through the fake seam, which hands the conversion on to the build's
// own platform: the lenient conversion rules, and the two calls it makes.
#include "win/utf8.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kovi
