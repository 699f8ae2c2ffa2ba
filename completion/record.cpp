#include "completion/record.h"

#include <optional>
#include <stdexcept>
#include <utility>

#include "win/utf8.h"

namespace kovi {

void validateCompletionOutcome(std::u16string_view outcome) {
    if (outcome == kOutcomeSucceeded || outcome == kOutcomeFailed) return;
    throw std::runtime_error("completion outcome must be SUCCEEDED or FAILED");
}

std::u16string formatCompletionRecord(std::u16string_view nonce, std::u16string_view outcome) {
    std::u16string record = u"KOVI_COMPLETE_V1 ";
    record += nonce;
    record += u' ';
    record += outcome;
    record += u'\n';
    return record;
}

std::string completionRecordBytes(std::u16string_view nonce, std::u16string_view outcome) {
    std::optional<std::string> bytes = toUtf8Strict(formatCompletionRecord(nonce, outcome));
    if (!bytes) throw std::runtime_error(kIllFormedNonce);
    return std::move(*bytes);
}

void requireWellFormedNonce(std::u16string_view nonce) {
    if (!isWellFormedUtf16(nonce)) throw std::runtime_error(kIllFormedNonce);
}

}  // namespace kovi
