#include "runner/command_line.h"

#include <gtest/gtest.h>

#include "platform/command_line_split.h"
#include "tests/support/random_arguments.h"

namespace kovi {
namespace {

TEST(QuoteCommandLineArgument, WorkedExamples) {
    struct Case {
        std::u16string argument;
        std::u16string quoted;
    };
    const Case cases[] = {
        {u"app.exe", u"app.exe"},
        {u"C:\\Program Files\\App\\app.exe", u"\"C:\\Program Files\\App\\app.exe\""},
        {u"", u"\"\""},
        {u"a\\b", u"a\\b"},
        {u"trailing\\", u"trailing\\"},
        {u"a b", u"\"a b\""},
        {u"say \"hi\"", u"\"say \\\"hi\\\"\""},
        {u"\"", u"\"\\\"\""},
        {u"a\\\"b", u"\"a\\\\\\\"b\""},
        {u"C:\\dir with space\\", u"\"C:\\dir with space\\\\\""},
        {u"a\\\\ b", u"\"a\\\\ b\""},
        {u"x\\\\\"", u"\"x\\\\\\\\\\\"\""},
        {u"a\tb", u"\"a\tb\""},
        {u"a\nb", u"\"a\nb\""},
        {u"a\vb", u"\"a\vb\""},
        {u"a\rb", u"a\rb"},
        {u"a\fb", u"a\fb"},
        {u"a\u00a0b", u"a\u00a0b"},
        {u"\\\\x\\\\", u"\\\\x\\\\"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quoteCommandLineArgument(c.argument), c.quoted);
    }
}

TEST(BuildCommandLine, JoinsWithSingleSpaces) {
    EXPECT_EQ(buildCommandLine({u"C:\\Program Files\\App\\app.exe", u"--name", u"a b", u""}),
              u"\"C:\\Program Files\\App\\app.exe\" --name \"a b\" \"\"");
    EXPECT_EQ(buildCommandLine({u"app"}), u"app");
    EXPECT_EQ(buildCommandLine({u"app", u"", u""}), u"app \"\" \"\"");
}

TEST(BuildCommandLine, SplittingGivesEveryListBack) {
    for (const auto& list : testing_support::randomArgumentLists(20000, 1234)) {
        const std::u16string line = buildCommandLine(list);
        ASSERT_EQ(platform::splitCommandLine(line), list);
    }
}

TEST(SplitCommandLine, FollowsTheWindowsRules) {
    struct Case {
        std::u16string line;
        std::vector<std::u16string> arguments;
    };
    const Case cases[] = {
        {u"a b\tc", {u"a", u"b", u"c"}},
        {u"\"C:\\Program Files\\x.exe\" y", {u"C:\\Program Files\\x.exe", u"y"}},
        {u"p\\\" q", {u"p\\\"", u"q"}},  // no escapes in the program name
        {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},
        {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},
        {u"p a\\b\\\\", {u"p", u"a\\b\\\\"}},
        {u"p \"\" x", {u"p", u"", u"x"}},
        {u"p \"a\"\"b\"", {u"p", u"a\"b"}},
        {u"p   ", {u"p"}},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::splitCommandLine(c.line), c.arguments);
}

}  // namespace
}  // namespace kovi
