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

inline constexpr const char* kIllFormedNonce = "nonce is not well-formed UTF-16";

// The record's bytes as they are stored and compared: the strict UTF-8 form of
// formatCompletionRecord, so that no two nonces share a record. Raises
// std::runtime_error(kIllFormedNonce) for a nonce that is not well-formed
// UTF-16 (an unpaired surrogate), for which no record can be made.
std::string completionRecordBytes(std::u16string_view nonce, std::u16string_view outcome);

// Returns when a record can be made for the nonce; otherwise raises as
// completionRecordBytes does.
void requireWellFormedNonce(std::u16string_view nonce);

}  // namespace kovi
