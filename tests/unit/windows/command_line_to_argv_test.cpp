// The platform's own splitter agrees with ours on every line we build.
#include "platform/win32.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "platform/command_line_split.h"
#include "runner/command_line.h"
#include "tests/support/random_arguments.h"

namespace {

std::vector<std::u16string> platformSplit(const std::u16string& line) {
    const std::wstring wide(line.begin(), line.end());
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(wide.c_str(), &count);
    std::vector<std::u16string> arguments;
    for (int i = 0; i < count; ++i) {
        const std::wstring argument(argv[i]);
        arguments.emplace_back(argument.begin(), argument.end());
    }
    ::LocalFree(argv);
    return arguments;
}

TEST(CommandLineToArgvW, GivesEveryBuiltListBack) {
    for (const auto& list : testing_support::randomArgumentLists(3000, 99)) {
        const std::u16string line = kovi::buildCommandLine(list);
        ASSERT_EQ(platformSplit(line), list);
        ASSERT_EQ(platform::splitCommandLine(line), list);
    }
}

}  // namespace
