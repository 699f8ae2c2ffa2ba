#include "completion/record.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/failure_message.h"
#include "win/utf8.h"

namespace kovi {
namespace {

using testing_support::messageOf;

TEST(ValidateCompletionOutcome, AcceptsOnlyTheTwoExactWords) {
    EXPECT_NO_THROW(validateCompletionOutcome(u"SUCCEEDED"));
    EXPECT_NO_THROW(validateCompletionOutcome(u"FAILED"));
    const std::u16string rejected[] = {u"",          u"UNKNOWN",    u"succeeded", u"Failed",
                                       u" FAILED",   u"FAILED ",    u"FAILED\n",  u"SUCCEED",
                                       u"SUCCEEDEDX", u"FAIL",      std::u16string(u"FAILED\0", 7)};
    for (const std::u16string& word : rejected) {
        try {
            validateCompletionOutcome(word);
            ADD_FAILURE() << "accepted a word of length " << word.size();
        } catch (const std::runtime_error& failure) {
            EXPECT_STREQ(failure.what(), "completion outcome must be SUCCEEDED or FAILED");
        }
    }
}

TEST(FormatCompletionRecord, StoresTheNonceUnchanged) {
    struct Case {
        std::u16string nonce;
        std::u16string outcome;
        std::string bytes;
    };
    const Case cases[] = {
        {u"", u"SUCCEEDED", "KOVI_COMPLETE_V1  SUCCEEDED\n"},
        {u"", u"FAILED", "KOVI_COMPLETE_V1  FAILED\n"},
        {u"n-1", u"SUCCEEDED", "KOVI_COMPLETE_V1 n-1 SUCCEEDED\n"},
        {u"a b\nc", u"FAILED", "KOVI_COMPLETE_V1 a b\nc FAILED\n"},
        {u"\u00e9", u"FAILED", "KOVI_COMPLETE_V1 \xc3\xa9 FAILED\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toUtf8(formatCompletionRecord(c.nonce, c.outcome)), c.bytes);
        EXPECT_EQ(completionRecordBytes(c.nonce, c.outcome), c.bytes);  // as stored
    }
    EXPECT_EQ(toUtf8(formatCompletionRecord(u"", u"SUCCEEDED")).size(), 28u);
    EXPECT_EQ(toUtf8(formatCompletionRecord(u"", u"FAILED")).size(), 25u);
}

// Two nonces that differ only in an unpaired surrogate have no record, rather
// than one record for both (each would be U+FFFD in a lenient conversion).
TEST(CompletionRecordBytes, NoRecordForANonceThatIsNotWellFormed) {
    for (const char16_t unit : {char16_t{0xD800}, char16_t{0xD801}, char16_t{0xDFFF}}) {
        const std::u16string nonce{u'A', unit};
        EXPECT_EQ(messageOf([&] { completionRecordBytes(nonce, u"SUCCEEDED"); }),
                  "nonce is not well-formed UTF-16");
        EXPECT_EQ(messageOf([&] { requireWellFormedNonce(nonce); }),
                  "nonce is not well-formed UTF-16");
    }
    EXPECT_NO_THROW(requireWellFormedNonce(u""));
    EXPECT_NO_THROW(requireWellFormedNonce(u"n \U0001F600"));
}

}  // namespace
}  // namespace kovi
