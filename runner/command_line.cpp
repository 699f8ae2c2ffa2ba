#include "runner/command_line.h"

namespace kovi {
namespace {

bool forcesQuoting(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'"';
}

}  // namespace

std::u16string quoteCommandLineArgument(std::u16string_view argument) {
    bool needsQuotes = argument.empty();
    for (const char16_t c : argument) {
        if (forcesQuoting(c)) {
            needsQuotes = true;
            break;
        }
    }
    if (!needsQuotes) return std::u16string(argument);

    std::u16string quoted = u"\"";
    std::size_t pendingBackslashes = 0;
    for (const char16_t c : argument) {
        if (c == u'\\') {
            ++pendingBackslashes;
        } else if (c == u'"') {
            quoted.append(2 * pendingBackslashes + 1, u'\\');
            quoted += c;
            pendingBackslashes = 0;
        } else {
            quoted.append(pendingBackslashes, u'\\');
            quoted += c;
            pendingBackslashes = 0;
        }
    }
    quoted.append(2 * pendingBackslashes, u'\\');
    quoted += u'"';
    return quoted;
}

std::u16string buildCommandLine(const std::vector<std::u16string>& arguments) {
    std::u16string line;
    for (const std::u16string& argument : arguments) {
        if (!line.empty()) line += u' ';
        line += quoteCommandLineArgument(argument);
    }
    return line;
}

}  // namespace kovi
