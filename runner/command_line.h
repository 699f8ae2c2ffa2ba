// Turning a child's argument list into one Windows command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kovi {

// The argument in the form that the standard Windows splitting rules turn
// back into exactly that argument. Only space, tab, line feed, vertical tab
// and the double quote force quoting; an empty argument becomes "".
std::u16string quoteCommandLineArgument(std::u16string_view argument);

// The quoted arguments joined by single spaces, the program first.
std::u16string buildCommandLine(const std::vector<std::u16string>& arguments);

}  // namespace kovi
