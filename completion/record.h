// The completion record: the proof a child leaves of how it ended.
#pragma once

#include <string>
#include <string_view>

namespace kovi {

inline constexpr std::u16string_view kOutcomeSucceeded = u"SUCCEEDED";
inline constexpr std::u16string_view kOutcomeFailed = u"FAILED";

// Returns when the outcome is exactly SUCCEEDED or FAILED; otherwise raises
// std::runtime_error("completion outcome must be SUCCEEDED or FAILED").
void validateCompletionOutcome(std::u16string_view outcome);

// "KOVI_COMPLETE_V1 " + nonce + " " + outcome + "\n". Nothing is checked,
// escaped or quoted.
std::u16string formatCompletionRecord(std::u16string_view nonce, std::u16string_view outcome);

}  // namespace kovi
