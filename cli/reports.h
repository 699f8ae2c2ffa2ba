// The lines the front end owns: the info report, the usage text and the FAIL
// report, and the writing of a line to a standard stream. The result line of
// a run is the runner's (runner/run_outcome.h) and the probe report the
// probe's (probe/durability_probe.h).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace kovi {

inline constexpr std::string_view kInfoReport =
    "{\"profile\":\"kovi-windows-native-helper/1\",\"status\":\"PASS\",\"architecture\":\"x64\"}\n";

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

// Writes a line to stdout or stderr as it stands (through the C streams, so in
// text mode on Windows). C streams rather than iostreams: the program then does
// not initialise iostreams, a measurable part of every start.
void writeReport(std::FILE* stream, std::string_view text);

}  // namespace kovi
