// Starting a batch file as a child.
//
// Windows does not start a .bat or .cmd file by the argument rules that
// buildCommandLine quotes for: it hands the whole command line to the command
// interpreter, which reads & | < > ^ % and double quotes by its own rules, so
// an argument could end the quoting and run a command of its own. A batch
// program is therefore started through the interpreter named explicitly, with
// a command line quoted for the interpreter; what cannot be passed safely is
// refused before anything runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kovi {

// True when Windows runs the program through the command interpreter: the
// final component of the path ends in .bat or .cmd, in any letter case, once
// trailing dots and spaces (which Windows drops from a file name) are removed.
bool isBatchProgram(std::u16string_view fullPath);

// The interpreter's command line for the script and the child's arguments
// (arguments[0] is the program, whose place the script takes):
//   cmd.exe /e:ON /v:OFF /d /c ""<script path>" <arg1> <arg2> ..."
// Each argument reaches the script as exactly one argument, %1 to %n, that
// cannot end the quoting, start a command or expand a variable. Raises a
// std::runtime_error naming what cannot be passed: an argument holding a
// carriage return, a line feed or a NUL, or a script path holding a double
// quote, a percent sign or a caret, or ending in a backslash; or a line whose
// text after /c is longer than the 8191 characters the interpreter takes.
std::u16string buildBatchCommandLine(std::u16string_view scriptPath,
                                     const std::vector<std::u16string>& arguments);

// How the child is started: the application name for CreateProcessW (empty
// for none) and the command line (without the terminating NUL).
struct ChildLaunch {
    std::u16string applicationName;
    std::u16string commandLine;
};

// The Windows start of the child. A program that names a batch file is found
// as CreateProcessW would find it from the first token, and the interpreter in
// the system directory is started for it with buildBatchCommandLine's line;
// every other program gets no application name and buildCommandLine's line.
// helperPath is the running helper's own path, whose directory is searched
// first. Raises the failure text of SearchPathW when the batch file cannot be
// found (it is never left to CreateProcessW to find it and start it with the
// plain line), of GetSystemDirectoryW or GetWindowsDirectoryW, or
// buildBatchCommandLine's refusal.
ChildLaunch planChildLaunch(const std::vector<std::u16string>& childArguments,
                            std::u16string_view helperPath);

}  // namespace kovi
