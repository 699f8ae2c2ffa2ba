// The program's start: the platform's argument vector as UTF-16 text.
#include <string>
#include <vector>

#include "cli/entry.h"

#ifdef _WIN32

#include <cwchar>

// The runtime must hand over the arguments as given: no wildcard expansion.
extern "C" {
int _dowildcard = 0;
}

int wmain(int argc, wchar_t** argv) {
    std::vector<std::u16string> arguments;
    arguments.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        const wchar_t* argument = argv[i];
        arguments.emplace_back(argument, argument + std::wcslen(argument));
    }
    return kovi::entry(arguments);
}

#else

#include "platform/native_text.h"
#include "platform/posix/inherited_signals.h"

int main(int argc, char** argv) {
    posix::takeOverInheritedSignals();
    std::vector<std::u16string> arguments;
    arguments.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) arguments.push_back(platform::bytesToWide(argv[i]));
    return kovi::entry(arguments);
}

#endif
