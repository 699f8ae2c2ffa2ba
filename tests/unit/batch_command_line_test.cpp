#include "runner/batch_command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <stdexcept>

#include "platform/command_line_split.h"
#include "runner/command_line.h"
#include "runner/managed_process.h"
#include "tests/support/fake_api.h"

namespace kovi {
namespace {

using fake::FakeApi;

const std::u16string kPrefix = u"cmd.exe /e:ON /v:OFF /d /c \"";
const std::u16string kScript = u"C:\\t\\run.bat";

// The message of the refusal that building the line raises ("" for none).
std::string refusalOf(std::u16string_view script, const std::vector<std::u16string>& arguments) {
    try {
        buildBatchCommandLine(script, arguments);
    } catch (const std::runtime_error& refusal) {
        return refusal.what();
    }
    return "";
}

TEST(IsBatchProgram, LooksAtTheExtensionOfTheFinalComponentAsWindowsDoes) {
    struct Case {
        std::u16string path;
        bool batch;
    };
    const Case cases[] = {
        {u"C:\\tools\\run.bat", true},
        {u"C:\\tools\\RUN.BAT", true},
        {u"run.Cmd", true},
        {u"C:/tools/run.cMD", true},
        {u"x.bat.", true},
        {u"x.bat ", true},
        {u"C:\\t\\x.cmd . .", true},
        {u"run", false},
        {u"C:\\tools\\run", false},
        {u"C:\\dir.bat\\run", false},
        {u"C:\\dir.bat\\", false},
        {u"x.bat.exe", false},
        {u"x.batch", false},
        {u"x.bat\u00a0", false},
        {u"bat", false},
        {u"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isBatchProgram(c.path), c.batch) << fake::narrow(c.path);
    }
}

TEST(BuildBatchCommandLine, QuotesEachArgumentForTheInterpreter) {
    struct Case {
        std::u16string argument;
        std::u16string form;  // as it stands in the line
    };
    const Case cases[] = {
        {u"abc", u"abc"},
        {u"-x", u"-x"},
        {u"a\\b", u"a\\b"},
        {u"C:\\p/q.txt", u"C:\\p/q.txt"},
        {u"#$*+-./:?@\\_", u"#$*+-./:?@\\_"},
        {u"", u"\"\""},
        {u"a\\", u"\"a\\\\\""},
        {u"\\", u"\"\\\\\""},
        {u"a\\\\b c\\", u"\"a\\\\b c\\\\\""},
        {u"a b", u"\"a b\""},
        {u"a\tb", u"\"a\tb\""},
        {u"&calc.exe", u"\"&calc.exe\""},
        {u"\"&calc.exe", u"\"\"\"&calc.exe\""},
        {u"x\" & del *.* & \"", u"\"x\"\" & del *.* & \"\"\""},
        {u"a|b<c>d^e", u"\"a|b<c>d^e\""},
        {u"(x)", u"\"(x)\""},
        {u"a,b;c=d", u"\"a,b;c=d\""},
        {u"!x!", u"\"!x!\""},
        {u"%PATH%", u"\"%%cd:~,%PATH%%cd:~,%\""},
        {u"100%", u"\"100%%cd:~,%\""},
        {u"a\\\"b", u"\"a\\\\\"\"b\""},
        {u"\u00e9", u"\"\u00e9\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(buildBatchCommandLine(kScript, {u"run.bat", c.argument}),
                  kPrefix + u"\"" + kScript + u"\" " + c.form + u"\"")
            << fake::narrow(c.argument);
    }
}

TEST(BuildBatchCommandLine, JoinsTheScriptAndTheArgumentsInsideOnePairOfQuotes) {
    EXPECT_EQ(buildBatchCommandLine(u"C:\\Program Files\\t\\run.bat",
                                    {u"run.bat", u"abc", u"a b", u""}),
              u"cmd.exe /e:ON /v:OFF /d /c \"\"C:\\Program Files\\t\\run.bat\" abc \"a b\" \"\"\"");
    EXPECT_EQ(buildBatchCommandLine(u"C:\\a&b\\run.bat", {u"run.bat"}),
              u"cmd.exe /e:ON /v:OFF /d /c \"\"C:\\a&b\\run.bat\"\"");
}

TEST(BuildBatchCommandLine, RefusesWhatCannotBePassed) {
    const std::string breaksTheLine =
        " cannot be passed to a batch file: it holds a carriage return, a line feed or a NUL";
    EXPECT_EQ(refusalOf(kScript, {u"run.bat", u"a\rb"}), "argument 1" + breaksTheLine);
    EXPECT_EQ(refusalOf(kScript, {u"run.bat", u"ok", u"ok", u"\n"}), "argument 3" + breaksTheLine);
    EXPECT_EQ(refusalOf(kScript, {u"run.bat", u"ok", std::u16string(u"a\0b", 3)}),
              "argument 2" + breaksTheLine);

    const std::string unsafePath =
        "the batch file path cannot be passed safely: it holds a double quote, a percent sign "
        "or a caret";
    EXPECT_EQ(refusalOf(u"C:\\100%\\run.bat", {u"run.bat"}), unsafePath);
    EXPECT_EQ(refusalOf(u"C:\\a^b\\run.bat", {u"run.bat"}), unsafePath);
    EXPECT_EQ(refusalOf(u"C:\\a\"b.bat", {u"run.bat"}), unsafePath);
    EXPECT_EQ(refusalOf(u"C:\\dir\\", {u"run.bat"}),
              "the batch file path cannot be passed safely: it ends in a backslash");
}

TEST(BuildBatchCommandLine, RefusesALineTheInterpreterWouldCallTooLong) {
    // After /c: the outer quote, the quoted script path, a space, the argument and
    // the closing quote: 17 characters and the argument's.
    const std::u16string atTheLimit(8191 - 17, u'a');
    const std::u16string line = buildBatchCommandLine(kScript, {u"run.bat", atTheLimit});
    EXPECT_EQ(line.size() - (kPrefix.size() - 1), 8191u);
    EXPECT_EQ(refusalOf(kScript, {u"run.bat", atTheLimit + u"a"}),
              "the batch file command line is too long: the command interpreter takes at most "
              "8191 characters after /c, this one has 8192");
    // Measured as the interpreter gets it: the quotes and each % as "%%cd:~,%" count.
    EXPECT_EQ(refusalOf(kScript, {u"run.bat", std::u16string(1100, u'%')}),
              "the batch file command line is too long: the command interpreter takes at most "
              "8191 characters after /c, this one has 8819");
}

// What the Windows interpreter makes of the text after /c, as far as a line
// of ours can need it: percent expansion of a command line, in an environment
// where every name is set (no %% escape; the empty name is never set, which
// leaves its first % and the scan goes on after it; no value is rescanned).
std::u16string expandPercents(std::u16string_view text) {
    const auto lookup = [](std::u16string_view name) -> std::optional<std::u16string> {
        if (name.empty()) return std::nullopt;
        if (name == u"cd:~,") return u"";  // a zero-length part of the current directory
        return u"<set>";
    };
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t close = text[i] == u'%' ? text.find(u'%', i + 1) : std::u16string::npos;
        const std::optional<std::u16string> value =
            close == std::u16string::npos ? std::nullopt
                                          : lookup(text.substr(i + 1, close - i - 1));
        if (value) {
            out += *value;
            i = close + 1;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// The script's arguments as the interpreter hands them over (%0, %1, ...):
// separated outside quotes by spaces, tabs, commas, semicolons, equals signs,
// vertical tabs, form feeds and U+00FF. Fails the test when a character that
// the interpreter acts on stands outside quotes.
std::vector<std::u16string> interpreterTokens(std::u16string_view command) {
    const std::u16string_view separators = u" \t,;=\v\f\u00ff";
    const std::u16string_view operators = u"&|<>()^";
    std::vector<std::u16string> tokens;
    std::optional<std::u16string> token;
    bool quoted = false;
    for (const char16_t c : command) {
        if (c == u'"') quoted = !quoted;
        if (!quoted && separators.find(c) != std::u16string_view::npos) {
            if (token) tokens.push_back(*token);
            token.reset();
            continue;
        }
        if (!quoted && operators.find(c) != std::u16string_view::npos) {
            ADD_FAILURE() << "unquoted " << fake::narrow(std::u16string(1, c)) << " in "
                          << fake::narrow(command);
        }
        token = token.value_or(u"") + c;
    }
    EXPECT_FALSE(quoted) << fake::narrow(command);
    if (token) tokens.push_back(*token);
    return tokens;
}

// Seeded argument lists built from what the interpreter and the splitting
// rules give a meaning to.
std::vector<std::vector<std::u16string>> interpreterArgumentLists(int count) {
    static const std::u16string_view kAlphabet =
        u"aZ0 \t\"\"\\\\\\%%%&|<>^(),;=!@*?~:#\v\f\u00e9\u00ff";
    std::mt19937 random(4321);
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::uniform_int_distribution<int> length(0, 8);
    std::uniform_int_distribution<int> arguments(0, 5);
    std::vector<std::vector<std::u16string>> lists;
    for (int n = 0; n < count; ++n) {
        std::vector<std::u16string> list = {u"run.bat"};
        for (int a = arguments(random); a > 0; --a) {
            std::u16string argument;
            for (int i = length(random); i > 0; --i) argument += kAlphabet[pick(random)];
            list.push_back(argument);
        }
        lists.push_back(list);
    }
    return lists;
}

TEST(BuildBatchCommandLine, EveryArgumentReachesTheScriptAloneAndUnexpanded) {
    for (const auto& list : interpreterArgumentLists(20000)) {
        const std::u16string line = buildBatchCommandLine(kScript, list);
        ASSERT_EQ(line.substr(0, kPrefix.size()), kPrefix);
        ASSERT_EQ(line.back(), u'"');
        const std::u16string command =
            expandPercents(line.substr(kPrefix.size(), line.size() - kPrefix.size() - 1));

        // One token for the script and one for each argument...
        const std::vector<std::u16string> tokens = interpreterTokens(command);
        ASSERT_EQ(tokens.size(), list.size()) << fake::narrow(line);
        EXPECT_EQ(tokens.front(), u"\"" + kScript + u"\"");
        // ...and a program that the script passes them on to reads them back.
        std::vector<std::u16string> expected = list;
        expected.front() = kScript;
        ASSERT_EQ(platform::splitCommandLine(command), expected) << fake::narrow(line);
    }
}

ChildLaunch plan(FakeApi& fake, const std::vector<std::u16string>& arguments) {
    win32::ScopedApi scope(fake);
    return planChildLaunch(arguments, fake.modulePath);
}

std::string planFailureOf(FakeApi& fake, const std::vector<std::u16string>& arguments) {
    try {
        plan(fake, arguments);
    } catch (const std::runtime_error& failure) {
        return failure.what();
    }
    return "";
}

const std::u16string kInterpreter = u"C:\\windows\\system32\\cmd.exe";

TEST(PlanChildLaunch, EveryOtherProgramKeepsThePlainLineAndNoApplicationName) {
    for (const std::u16string program :
         {u"tool.exe", u"tool", u"C:\\tools\\run", u"C:\\dir.bat\\run", u"x.bat.exe"}) {
        FakeApi fake;
        fake.files[program] = "";
        const std::vector<std::u16string> arguments = {program, u"a & b", u"%PATH%"};
        const ChildLaunch launch = plan(fake, arguments);
        EXPECT_EQ(launch.applicationName, u"");
        EXPECT_EQ(launch.commandLine, buildCommandLine(arguments));
        EXPECT_TRUE(fake.calls.empty()) << fake::narrow(program);
    }
}

TEST(PlanChildLaunch, SearchesABareNameAsCreateProcessDoes) {
    FakeApi fake;
    fake.modulePath = u"C:\\kovi\\kovi-native-helper.exe";
    fake.environment[u"PATH"] = u"C:\\bin;D:\\tools";
    fake.files[u"D:\\tools\\build.BAT"] = "";
    const ChildLaunch launch = plan(fake, {u"build.BAT", u"a&b"});

    EXPECT_EQ(launch.applicationName, kInterpreter);
    EXPECT_EQ(launch.commandLine, kPrefix + u"\"D:\\tools\\build.BAT\" \"a&b\"\"");
    const std::vector<FakeApi::Call> searches = fake.callsNamed("SearchPathW");
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(searches[0].detail,
              "SearchPathW(C:\\kovi;.;C:\\windows\\system32;C:\\windows\\System;C:\\windows;"
              "C:\\bin;D:\\tools, build.BAT, <null>)");
}

TEST(PlanChildLaunch, TakesANameWithADirectoryPartFromTheCurrentDirectory) {
    FakeApi fake;
    fake.files[u"C:\\work\\scripts\\build.cmd"] = "";
    fake.files[u"C:\\kovi\\scripts\\build.cmd"] = "";  // not searched for a name with a directory
    const ChildLaunch launch = plan(fake, {u"scripts\\build.cmd"});
    EXPECT_EQ(launch.applicationName, kInterpreter);
    EXPECT_EQ(launch.commandLine, kPrefix + u"\"C:\\work\\scripts\\build.cmd\"\"");
    EXPECT_EQ(fake.callsNamed("SearchPathW").at(0).detail,
              "SearchPathW(., scripts\\build.cmd, <null>)");
}

TEST(PlanChildLaunch, DropsTrailingDotsAndSpacesFromTheScriptPath) {
    FakeApi fake;
    fake.files[u"C:\\t\\x.bat. "] = "";
    EXPECT_EQ(plan(fake, {u"C:\\t\\x.bat. ", u"y"}).commandLine,
              kPrefix + u"\"C:\\t\\x.bat\" y\"");
}

TEST(PlanChildLaunch, FailsWhenTheBatchFileIsNotFound) {
    FakeApi fake;
    EXPECT_EQ(planFailureOf(fake, {u"missing.bat"}), "SearchPathW failed with Win32 error 2");
    EXPECT_TRUE(fake.callsNamed("CreateProcessW").empty());

    FakeApi noSystemDirectory;
    noSystemDirectory.files[u"C:\\work\\x.bat"] = "";
    noSystemDirectory.failCall("GetSystemDirectoryW", 31);
    EXPECT_EQ(planFailureOf(noSystemDirectory, {u"x.bat"}),
              "GetSystemDirectoryW failed with Win32 error 31");
}

TEST(PlanChildLaunch, RefusesAnUnsafePathBeforeAnyCallAndAnUnsafeArgument) {
    FakeApi fake;
    EXPECT_EQ(planFailureOf(fake, {u"C:\\100%\\x.bat"}),
              "the batch file path cannot be passed safely: it holds a double quote, a percent "
              "sign or a caret");
    EXPECT_TRUE(fake.calls.empty());

    fake.files[u"C:\\work\\x.bat"] = "";
    EXPECT_EQ(planFailureOf(fake, {u"x.bat", u"ok", u"a\nb"}),
              "argument 2 cannot be passed to a batch file: it holds a carriage return, a line "
              "feed or a NUL");
}

// The run itself, with the start of its child as the build's platform does it.
const std::u16string kResult = u"C:\\runs\\result.json";

std::string runFailureOf(FakeApi& fake, const std::vector<std::u16string>& child) {
    win32::ScopedApi scope(fake);
    try {
        runManagedProcess(kResult, u"done.txt", u"n-1", child);
    } catch (const std::runtime_error& failure) {
        return failure.what();
    }
    return "";
}

#ifdef _WIN32
TEST(RunManagedProcess, StartsABatchFileThroughTheInterpreter) {
    FakeApi fake;
    fake.files[u"C:\\work\\job.cmd"] = "";
    ASSERT_EQ(runFailureOf(fake, {u"job.cmd", u"x\" & calc & \""}), "");
    EXPECT_EQ(fake.applicationName, kInterpreter);
    EXPECT_EQ(fake.commandLine, kPrefix + u"\"C:\\work\\job.cmd\" \"x\"\" & calc & \"\"\"\"");
    EXPECT_NE(fake.files.count(kResult), 0u);
}

TEST(RunManagedProcess, RefusesAnArgumentThatCannotReachABatchFile) {
    FakeApi fake;
    fake.files[u"C:\\work\\job.cmd"] = "";
    fake.files[kResult] = "an earlier result\n";
    EXPECT_EQ(runFailureOf(fake, {u"job.cmd", u"ok", u"two\r\nlines"}),
              "argument 2 cannot be passed to a batch file: it holds a carriage return, a line "
              "feed or a NUL");
    EXPECT_TRUE(fake.callsNamed("CreateJobObjectW").empty());
    EXPECT_TRUE(fake.callsNamed("CreateProcessW").empty());
    EXPECT_EQ(fake.files[kResult], "an earlier result\n");
}
#else
TEST(RunManagedProcess, StartsABatchFileLikeAnyOtherProgramOnPosix) {
    FakeApi fake;
    const std::vector<std::u16string> child = {u"job.cmd", u"a & b", u"two\nlines"};
    ASSERT_EQ(runFailureOf(fake, child), "");
    EXPECT_FALSE(fake.applicationName.has_value());
    EXPECT_EQ(fake.commandLine, buildCommandLine(child));
}
#endif

}  // namespace
}  // namespace kovi
