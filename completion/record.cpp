#include "completion/record.h"

#include <stdexcept>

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

}  // namespace kovi
