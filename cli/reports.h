// The exact bytes of every line the program writes.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "runner/run_outcome.h"

namespace kovi {

inline constexpr std::string_view kInfoReport =
    "{\"profile\":\"kovi-windows-native-helper/1\",\"status\":\"PASS\",\"architecture\":\"x64\"}\n";

inline constexpr std::string_view kProbeReport =
    "{\"profile\":\"kovi-windows-native-helper/1\",\"status\":\"PASS\","
    "\"check\":\"write-through-publication\"}\n";

inline constexpr std::string_view kUsageText =
    "Usage:\n"
    "  kovi-native-helper info\n"
    "  kovi-native-helper durability-probe <directory>\n"
    "  kovi-native-helper complete <file> <nonce> <SUCCEEDED|FAILED>\n"
    "  kovi-native-helper run <result> <completion> <nonce> -- <exe> [args...]\n";

// The JSON string content (without the surrounding quotes) for any byte
// string. Bytes are judged one at a time as unsigned values, never decoded.
std::string escapeJsonString(std::string_view text);

// The FAIL report for a failure message, line feed included.
std::string formatFailureReport(std::string_view message);

// The managed-process result line, line feed included.
std::string formatManagedProcessResult(const ManagedRunResult& result);

// Writes a report or the usage text to stdout or stderr as it stands (through
// the C streams, so in text mode on Windows). C streams rather than iostreams:
// the program then does not initialise iostreams, a measurable part of every
// start.
void writeReport(std::FILE* stream, std::string_view text);

}  // namespace kovi
