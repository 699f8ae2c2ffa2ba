// The POSIX build's conversion of byte strings (arguments, environment
// values, file names) to UTF-16 and back.
#ifndef _WIN32

#include "platform/native_text.h"

#include <gtest/gtest.h>

#include <random>

namespace platform {
namespace {

TEST(NativeText, DecodesWellFormedUtf8) {
    EXPECT_EQ(bytesToWide("abc"), u"abc");
    EXPECT_EQ(bytesToWide("\xc3\xa9"), u"\u00e9");
    EXPECT_EQ(bytesToWide("\xf0\x9f\x98\x80"), u"\U0001F600");
    EXPECT_EQ(wideToBytes(u"\U0001F600\u00e9"), "\xf0\x9f\x98\x80\xc3\xa9");
}

TEST(NativeText, KeepsStrayBytesAsEscapes) {
    struct Case {
        std::string bytes;
        std::u16string wide;
    };
    const Case cases[] = {
        {"\xff", u"\xdcff"},
        {"a\x80z", u"a\xdc80z"},
        {"\xc3", u"\xdcc3"},                      // cut short
        {"\xc0\xaf", u"\xdcc0\xdcaf"},            // overlong
        {"\xed\xa0\x80", u"\xdced\xdca0\xdc80"},  // an encoded surrogate
        {"\xf4\x90\x80\x80", u"\xdcf4\xdc90\xdc80\xdc80"},  // above U+10FFFF
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bytesToWide(c.bytes), c.wide);
        EXPECT_EQ(wideToBytes(c.wide), c.bytes);
    }
}

TEST(NativeText, EveryByteStringSurvivesTheRoundTrip) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 12);
    for (int n = 0; n < 50000; ++n) {
        std::string bytes;
        for (int i = length(random); i > 0; --i) bytes += static_cast<char>(byte(random));
        ASSERT_EQ(wideToBytes(bytesToWide(bytes)), bytes);
    }
}

TEST(NativeText, WritesUnpairedSurrogatesThatStandForNoByteAsReplacement) {
    EXPECT_EQ(wideToBytes(u"\xd800"), "\xef\xbf\xbd");
    EXPECT_EQ(wideToBytes(u"\xdc00"), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace platform

#endif
