// Splitting a Windows command line into arguments, by the rules that a
// program's standard start-up code and CommandLineToArgvW apply. The POSIX
// layer starts children with it; the tests check quoting against it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The first token is the program name: when it begins with a double quote it
// runs to the next double quote, otherwise to the first space or tab; no
// backslash is special in it. Every later argument follows the argument
// rules: space and tab separate arguments outside quotes; a run of 2n
// backslashes before a double quote gives n backslashes and the quote opens
// or closes quoting; 2n + 1 backslashes before a quote give n backslashes and
// a literal quote; inside quotes, two double quotes give one literal quote;
// backslashes before anything else are literal.
std::vector<std::u16string> splitCommandLine(std::u16string_view line);

}  // namespace platform
