#include "platform/command_line_split.h"

namespace platform {
namespace {

bool isSeparator(char16_t c) { return c == u' ' || c == u'\t'; }

}  // namespace

std::vector<std::u16string> splitCommandLine(std::u16string_view line) {
    std::vector<std::u16string> arguments;
    std::size_t i = 0;
    const std::size_t n = line.size();

    // The program name.
    std::u16string program;
    if (i < n && line[i] == u'"') {
        ++i;
        while (i < n && line[i] != u'"') program += line[i++];
        if (i < n) ++i;  // the closing quote
    } else {
        while (i < n && !isSeparator(line[i])) program += line[i++];
    }
    arguments.push_back(program);

    // The arguments.
    for (;;) {
        while (i < n && isSeparator(line[i])) ++i;
        if (i >= n) break;
        std::u16string argument;
        bool quoted = false;
        while (i < n && (quoted || !isSeparator(line[i]))) {
            if (line[i] == u'\\') {
                std::size_t backslashes = 0;
                while (i < n && line[i] == u'\\') {
                    ++backslashes;
                    ++i;
                }
                if (i < n && line[i] == u'"') {
                    argument.append(backslashes / 2, u'\\');
                    if (backslashes % 2 == 1) {
                        argument += u'"';
                        ++i;
                    }
                    // An even run leaves the quote to the next round, which
                    // opens or closes quoting.
                } else {
                    argument.append(backslashes, u'\\');
                }
            } else if (line[i] == u'"') {
                if (quoted && i + 1 < n && line[i + 1] == u'"') {
                    argument += u'"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                argument += line[i++];
            }
        }
        arguments.push_back(argument);
    }
    return arguments;
}

}  // namespace platform
