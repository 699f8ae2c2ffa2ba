#include "runner/batch_command_line.h"

#include <stdexcept>

#include "platform/win32.h"
#include "runner/command_line.h"
#include "win/environment.h"
#include "win/failure_text.h"

namespace kovi {
namespace {

// Room for the longest path Windows knows, with its NUL.
constexpr win32::DWORD kPathCapacity = 32768;

// Turns every % into this: the interpreter keeps the first % (the empty name
// between it and the next % is no variable) and expands %cd:~,% to a
// zero-length part of the current directory, so no %NAME% pair is ever formed.
constexpr std::u16string_view kPercent = u"%%cd:~,%";

// The interpreter refuses a longer command ("The maximum length of the string
// that you can use at the command prompt is 8191 characters"): it answers "The
// command line is too long." and exits with 1, which would read as the
// script's own failure. What it takes as its command is the text after /c.
constexpr std::size_t kInterpreterCommandLimit = 8191;
constexpr std::u16string_view kInterpreterSwitches = u"cmd.exe /e:ON /v:OFF /d /c ";

bool isSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

char16_t lowerAscii(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
}

// Windows drops trailing dots and spaces from the final component of a name.
std::u16string_view withoutTrailingDotsAndSpaces(std::u16string_view path) {
    while (!path.empty() && (path.back() == u'.' || path.back() == u' ')) path.remove_suffix(1);
    return path;
}

// Characters that the interpreter gives no meaning to in an argument.
bool passesBare(char16_t c) {
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) {
        return true;
    }
    return std::u16string_view(u"#$*+-./:?@\\_").find(c) != std::u16string_view::npos;
}

std::u16string batchArgument(std::u16string_view argument, std::size_t number) {
    if (argument.find_first_of(std::u16string_view(u"\r\n\0", 3)) != std::u16string_view::npos) {
        throw std::runtime_error("argument " + std::to_string(number) +
                                 " cannot be passed to a batch file: it holds a carriage return, "
                                 "a line feed or a NUL");
    }
    bool quote = argument.empty() || argument.back() == u'\\';
    for (const char16_t c : argument) quote = quote || !passesBare(c);
    if (!quote) return std::u16string(argument);

    // Inside the quotes the interpreter sees no special character; a double
    // quote is doubled so that the quoting goes on, and backslashes before a
    // quote are doubled so that a program reading the line by the standard
    // splitting rules (one that the script passes its arguments on to) finds
    // the same argument.
    std::u16string quoted = u"\"";
    std::size_t pendingBackslashes = 0;
    for (const char16_t c : argument) {
        if (c == u'\\') {
            ++pendingBackslashes;
            continue;
        }
        if (c == u'"') {
            quoted.append(2 * pendingBackslashes, u'\\');
            quoted += u"\"\"";
        } else {
            quoted.append(pendingBackslashes, u'\\');
            if (c == u'%') {
                quoted += kPercent;
            } else {
                quoted += c;
            }
        }
        pendingBackslashes = 0;
    }
    quoted.append(2 * pendingBackslashes, u'\\');
    quoted += u'"';
    return quoted;
}

void checkScriptPath(std::u16string_view path) {
    if (path.find_first_of(u"\"%^") != std::u16string_view::npos) {
        throw std::runtime_error(
            "the batch file path cannot be passed safely: it holds a double quote, a percent "
            "sign or a caret");
    }
    if (!path.empty() && path.back() == u'\\') {
        throw std::runtime_error(
            "the batch file path cannot be passed safely: it ends in a backslash");
    }
}

[[noreturn]] void fail(const char* operation) {
    throw std::runtime_error(win32FailureText(operation));
}

// A path that a call writes into a buffer, answering its length, or 0 on
// failure. An answer that fills the buffer counts as a failure too.
template <typename Call>
std::u16string fetchPath(const char* operation, Call call) {
    std::u16string buffer(kPathCapacity, u'\0');
    const win32::DWORD length = call(buffer.data(), kPathCapacity);
    if (length == 0 || length >= kPathCapacity) fail(operation);
    buffer.resize(length);
    return buffer;
}

std::u16string systemDirectory() {
    return fetchPath("GetSystemDirectoryW", [](win32::WCHAR* buffer, win32::DWORD size) {
        return static_cast<win32::DWORD>(win32::GetSystemDirectoryW(buffer, size));
    });
}

std::u16string windowsDirectory() {
    return fetchPath("GetWindowsDirectoryW", [](win32::WCHAR* buffer, win32::DWORD size) {
        return static_cast<win32::DWORD>(win32::GetWindowsDirectoryW(buffer, size));
    });
}

bool hasDirectoryPart(std::u16string_view name) {
    for (const char16_t c : name) {
        if (isSeparator(c)) return true;
    }
    return name.size() >= 2 && name[1] == u':';  // C:name is relative to drive C's directory
}

// The full path of the file that CreateProcessW starts for the first token of
// a command line, when the token already has its extension. A name with a
// directory part is taken as it stands (relative to the current directory);
// a bare name is searched for in the helper's own directory, the current
// directory, the system directory, the 16-bit system directory, the Windows
// directory and the directories on PATH, in this order.
std::u16string findProgram(const std::u16string& name, std::u16string_view helperPath,
                           const std::u16string& system) {
    std::u16string directories;
    if (hasDirectoryPart(name)) {
        directories = u".";
    } else {
        const std::size_t slash = helperPath.find_last_of(u"\\/");
        if (slash != std::u16string_view::npos) {
            directories.append(helperPath.substr(0, slash));
            directories += u';';
        }
        const std::u16string windows = windowsDirectory();
        directories += u".;" + system + u';' + windows + u"\\System;" + windows;
        const std::u16string path = readEnvironmentVariable(u"PATH");
        if (!path.empty()) directories += u';' + path;
    }
    return fetchPath("SearchPathW", [&](win32::WCHAR* buffer, win32::DWORD size) {
        return win32::SearchPathW(directories.c_str(), name.c_str(), nullptr, size, buffer,
                                  nullptr);
    });
}

}  // namespace

bool isBatchProgram(std::u16string_view fullPath) {
    const std::size_t slash = fullPath.find_last_of(u"\\/");
    std::u16string_view name =
        slash == std::u16string_view::npos ? fullPath : fullPath.substr(slash + 1);
    name = withoutTrailingDotsAndSpaces(name);
    if (name.size() < 4) return false;
    std::u16string extension;
    for (const char16_t c : name.substr(name.size() - 4)) extension += lowerAscii(c);
    return extension == u".bat" || extension == u".cmd";
}

std::u16string buildBatchCommandLine(std::u16string_view scriptPath,
                                     const std::vector<std::u16string>& arguments) {
    checkScriptPath(scriptPath);
    // /e:ON command extensions (for %cd:~,%), /v:OFF no ! expansion, /d no
    // AutoRun commands; /c takes the rest of the line, less its outer quotes.
    std::u16string line(kInterpreterSwitches);
    line += u"\"\"";
    line += scriptPath;
    line += u'"';
    for (std::size_t number = 1; number < arguments.size(); ++number) {
        line += u' ';
        line += batchArgument(arguments[number], number);
    }
    line += u'"';
    const std::size_t command = line.size() - kInterpreterSwitches.size();
    if (command > kInterpreterCommandLimit) {
        throw std::runtime_error("the batch file command line is too long: the command "
                                 "interpreter takes at most 8191 characters after /c, this one "
                                 "has " + std::to_string(command));
    }
    return line;
}

ChildLaunch planChildLaunch(const std::vector<std::u16string>& childArguments,
                            std::u16string_view helperPath) {
    const std::u16string& program = childArguments.front();
    // The search never changes the final component, and a name without an
    // extension gets .exe: the name alone tells whether it is a batch file.
    if (!isBatchProgram(program)) return ChildLaunch{{}, buildCommandLine(childArguments)};

    checkScriptPath(program);
    const std::u16string system = systemDirectory();
    const std::u16string script(
        withoutTrailingDotsAndSpaces(findProgram(program, helperPath, system)));
    std::u16string line = buildBatchCommandLine(script, childArguments);
    // Named in full, so that no search can find another cmd.exe.
    return ChildLaunch{system + u"\\cmd.exe", std::move(line)};
}

}  // namespace kovi
