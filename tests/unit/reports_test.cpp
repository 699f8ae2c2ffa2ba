#include "cli/reports.h"

#include <gtest/gtest.h>

namespace kovi {
namespace {

struct EscapeCase {
    std::string input;
    std::string expected;
};

TEST(EscapeJsonString, ReplacesEachByteByItsTableEntry) {
    const EscapeCase cases[] = {
        {"", ""},
        {"\"C:\\dir\"", "\\\"C:\\\\dir\\\""},
        {"\r\n", "\\r\\n"},
        {"\t", "\\t"},
        {"\b\f", "\\b\\f"},
        {std::string(1, '\0'), "\\u0000"},
        {"\x0b", "\\u000b"},
        {"\x1b", "\\u001b"},
        {"\x1f", "\\u001f"},
        {"/\x7f", "/\x7f"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"\xff", "\xff"},
        {"durability probe read-back mismatch", "durability probe read-back mismatch"},
    };
    for (const EscapeCase& c : cases) {
        EXPECT_EQ(escapeJsonString(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(EscapeJsonString, EveryByteValueGivesOneToSixCharactersAndNoControlBytes) {
    for (int value = 0; value < 256; ++value) {
        const std::string input(1, static_cast<char>(value));
        const std::string escaped = escapeJsonString(input);
        EXPECT_GE(escaped.size(), 1u);
        EXPECT_LE(escaped.size(), 6u);
        for (const char c : escaped) {
            EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "byte " << value;
        }
        if (value >= 0x20 && value != '"' && value != '\\') {
            EXPECT_EQ(escaped, input);
        }
    }
}

TEST(FormatFailureReport, WrapsTheEscapedMessage) {
    EXPECT_EQ(formatFailureReport("durability probe read-back mismatch"),
              "{\"profile\":\"kovi-windows-native-helper/1\",\"status\":\"FAIL\","
              "\"error\":\"durability probe read-back mismatch\"}\n");
    EXPECT_EQ(formatFailureReport("a \"b\"\n"),
              "{\"profile\":\"kovi-windows-native-helper/1\",\"status\":\"FAIL\","
              "\"error\":\"a \\\"b\\\"\\n\"}\n");
}

TEST(InfoReport, IsExact) {
    EXPECT_EQ(kInfoReport,
              "{\"profile\":\"kovi-windows-native-helper/1\",\"status\":\"PASS\","
              "\"architecture\":\"x64\"}\n");
}

}  // namespace
}  // namespace kovi
