// readEnvironmentVariable against the fake seam: the two-call protocol and
// the decision taken on each answer of the platform.
#include "win/environment.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/fake_api.h"

namespace kovi {
namespace {

using Names = std::vector<std::string>;

std::string messageOf(const std::u16string& name) {
    try {
        readEnvironmentVariable(name);
    } catch (const std::runtime_error& failure) {
        return failure.what();
    }
    return "<no failure>";
}

std::vector<std::string> details(const fake::FakeApi& api) {
    std::vector<std::string> out;
    for (const auto& call : api.calls) out.push_back(call.detail);
    return out;
}

TEST(ReadEnvironmentVariable, AnUnsetVariableIsEmptyAfterTheSizingCallAlone) {
    fake::FakeApi api;
    win32::ScopedApi scope(api);
    EXPECT_EQ(readEnvironmentVariable(u"KOVI_COMPLETION_FILE"), u"");
    EXPECT_EQ(details(api), Names{"GetEnvironmentVariableW(KOVI_COMPLETION_FILE, 0)"});
}

TEST(ReadEnvironmentVariable, AValueIsSizedWithItsNulThenReadWhole) {
    const std::u16string values[] = {u"x", u"C:\\runs\\one completion.txt", u"\u00e9\U0001F600 \n",
                                     std::u16string(5000, u'v')};
    for (const std::u16string& value : values) {
        SCOPED_TRACE(fake::narrow(value));
        fake::FakeApi api;
        api.environment[u"NAME"] = value;
        win32::ScopedApi scope(api);
        EXPECT_EQ(readEnvironmentVariable(u"NAME"), value);
        EXPECT_EQ(details(api), (Names{"GetEnvironmentVariableW(NAME, 0)",
                                       "GetEnvironmentVariableW(NAME, " +
                                           std::to_string(value.size() + 1) + ")"}));
    }
}

TEST(ReadEnvironmentVariable, AZeroFromTheSizingCallReadsAsUnsetWhateverTheLastError) {
    fake::FakeApi api;
    api.environment[u"NAME"] = u"value";
    api.failCall("GetEnvironmentVariableW", 8);
    win32::ScopedApi scope(api);
    EXPECT_EQ(readEnvironmentVariable(u"NAME"), u"");
    EXPECT_EQ(api.calls.size(), 1u);
}

TEST(ReadEnvironmentVariable, FailsWhenTheReadingCallAnswersZero) {
    fake::FakeApi api;
    api.environment[u"NAME"] = u"value";
    api.failCall("GetEnvironmentVariableW", 1450, 2);
    win32::ScopedApi scope(api);
    EXPECT_EQ(messageOf(u"NAME"), "GetEnvironmentVariableW failed with Win32 error 1450");
}

// A variable set to empty text: the sizing call answers 1 (room for the NUL)
// and the reading call 0, as Windows answers; that is reported as a failure.
TEST(ReadEnvironmentVariable, AnEmptyValueAnsweredAsOneThenZeroIsAFailure) {
    fake::FakeApi api;
    api.environment[u"NAME"] = u"";
    api.SetLastError(0);
    win32::ScopedApi scope(api);
    EXPECT_EQ(messageOf(u"NAME"), "GetEnvironmentVariableW failed with Win32 error 0");
    EXPECT_EQ(details(api), (Names{"GetEnvironmentVariableW(NAME, 0)", "GetEnvironmentVariableW(NAME, 1)"}));
}

TEST(ReadEnvironmentVariable, AValueThatGrewBetweenTheTwoCallsIsAFailure) {
    fake::FakeApi api;
    api.environment[u"NAME"] = u"short";
    api.SetLastError(7);
    api.onCall = [](fake::FakeApi& self, const fake::FakeApi::Call&) {
        if (self.calls.size() == 2) self.environment[u"NAME"] = u"a longer value";
    };
    win32::ScopedApi scope(api);
    EXPECT_EQ(messageOf(u"NAME"), "GetEnvironmentVariableW failed with Win32 error 7");
    EXPECT_EQ(api.calls.size(), 2u);  // no retry
}

}  // namespace
}  // namespace kovi
