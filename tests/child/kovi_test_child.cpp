// kovi-test-child: a program that behaves as an end-to-end test asks.
//
//   kovi-test-child <mode> [operands...]
//
// Each mode is one row of the table below and one function. Files and other
// platform objects go through the same seam as the helper, so a mode behaves
// alike on both builds. Exit code 64 and a line on standard error for a
// command line that matches no mode.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/native_text.h"
#include "platform/win32.h"
#include "runner/command_line.h"
#include "win/files.h"

#ifndef _WIN32
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace {

using Operands = std::vector<std::u16string>;

// Operand text for messages (ASCII as is, everything else as '?').
std::string printable(const std::u16string& text) {
    std::string out;
    for (const char16_t c : text) out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    return out;
}

bool parseMilliseconds(const std::u16string& text, unsigned long& value) {
    if (text.empty() || text.size() > 9) return false;
    value = 0;
    for (const char16_t c : text) {
        if (c < u'0' || c > u'9') return false;
        value = value * 10 + static_cast<unsigned long>(c - u'0');
    }
    return true;
}

// hold <file> <milliseconds>: opens the existing file without sharing, prints
// "ready" on standard output, keeps the file open for the given time, closes
// it and exits with 0. Exit code 1 when the file cannot be opened.
int holdMode(const Operands& operands) {
    unsigned long milliseconds = 0;
    if (!parseMilliseconds(operands[1], milliseconds)) {
        std::cerr << "hold: not a number of milliseconds: " << printable(operands[1]) << "\n";
        return 64;
    }
    const win32::HANDLE file =
        win32::CreateFileW(operands[0].c_str(), win32::GENERIC_READ, 0, nullptr,
                           win32::OPEN_EXISTING, win32::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == win32::INVALID_HANDLE_VALUE) {
        std::cerr << "hold: cannot open " << printable(operands[0]) << ": Win32 error "
                  << win32::GetLastError() << "\n";
        return 1;
    }
    std::cout << "ready" << std::endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    win32::CloseHandle(file);
    return 0;
}


bool parseExitCode(const std::u16string& text, std::uint32_t& value) {
    if (text.empty() || text.size() > 10) return false;
    std::uint64_t number = 0;
    for (const char16_t c : text) {
        if (c < u'0' || c > u'9') return false;
        number = number * 10 + static_cast<std::uint64_t>(c - u'0');
    }
    if (number > 0xFFFFFFFFu) return false;
    value = static_cast<std::uint32_t>(number);
    return true;
}

// A JSON string for UTF-16 text: printable ASCII as is, every other code unit
// (lone surrogates too) as \uXXXX, so that the reader sees the exact units.
std::string jsonString(std::u16string_view text) {
    std::string out = "\"";
    for (const char16_t c : text) {
        if (c >= 0x20 && c < 0x7F && c != u'"' && c != u'\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        }
    }
    return out + "\"";
}

std::optional<std::u16string> environmentValue(const char16_t* name) {
    std::u16string value(64, u'\0');
    for (;;) {
        const win32::DWORD size = static_cast<win32::DWORD>(value.size());
        const win32::DWORD answer = win32::GetEnvironmentVariableW(name, value.data(), size);
        if (answer == 0) {
            if (win32::GetLastError() == win32::ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            value.clear();
            return value;
        }
        if (answer < size) {
            value.resize(answer);
            return value;
        }
        value.resize(answer);
    }
}

std::u16string ownPath() {
    std::u16string path(32768, u'\0');
    const win32::DWORD length = win32::GetModuleFileNameW(nullptr, path.data(), 32768);
    if (length == 0 || length >= 32768) throw std::runtime_error("cannot find the own path");
    path.resize(length);
    return path;
}

// Starts the command line through the seam, waits for it and answers its exit code.
win32::DWORD startAndWait(const std::vector<std::u16string>& arguments) {
    std::u16string line = kovi::buildCommandLine(arguments);
    line.push_back(u'\0');
    win32::STARTUPINFOW startupInfo{};
    startupInfo.cb = sizeof startupInfo;
    startupInfo.dwFlags = win32::STARTF_USESTDHANDLES;
    startupInfo.hStdInput = win32::GetStdHandle(win32::STD_INPUT_HANDLE);
    startupInfo.hStdOutput = win32::GetStdHandle(win32::STD_OUTPUT_HANDLE);
    startupInfo.hStdError = win32::GetStdHandle(win32::STD_ERROR_HANDLE);
    win32::PROCESS_INFORMATION process{};
    if (!win32::CreateProcessW(nullptr, line.data(), nullptr, nullptr, win32::TRUE, 0, nullptr,
                               nullptr, &startupInfo, &process)) {
        throw std::runtime_error("cannot start " + printable(arguments[0]) + ": Win32 error " +
                                 std::to_string(win32::GetLastError()));
    }
    win32::CloseHandle(process.hThread);
    win32::DWORD exitCode = 0;
    if (win32::WaitForSingleObject(process.hProcess, win32::INFINITE) != win32::WAIT_OBJECT_0 ||
        !win32::GetExitCodeProcess(process.hProcess, &exitCode)) {
        exitCode = 70;
    }
    win32::CloseHandle(process.hProcess);
    return exitCode;
}

// exit <code>: exits with the code (0 to 4294967295).
int exitMode(const Operands& operands) {
    std::uint32_t code = 0;
    if (!parseExitCode(operands[0], code)) {
        std::cerr << "exit: not an exit code: " << printable(operands[0]) << "\n";
        return 64;
    }
    return static_cast<int>(code);
}

// report <file> [arguments...]: writes to the file, as one JSON object, the
// arguments after the file and the values of the helper's three variables
// (null when one is not set), and exits with 0.
int reportMode(const Operands& operands) {
    std::string json = "{\"arguments\":[";
    for (std::size_t i = 1; i < operands.size(); ++i) {
        if (i > 1) json += ",";
        json += jsonString(operands[i]);
    }
    json += "]";
    for (const char16_t* name :
         {u"KOVI_NATIVE_HELPER", u"KOVI_COMPLETION_FILE", u"KOVI_COMPLETION_NONCE"}) {
        const std::optional<std::u16string> value = environmentValue(name);
        json += ",";
        json += jsonString(name);
        json += ":";
        json += value ? jsonString(*value) : "null";
    }
    json += "}\n";
    kovi::writeFileThrough(operands[0], json, win32::CREATE_ALWAYS);
    return 0;
}

// complete <SUCCEEDED|FAILED|other word> <exit code>: runs
// "$KOVI_NATIVE_HELPER complete $KOVI_COMPLETION_FILE $KOVI_COMPLETION_NONCE <word>",
// waits for it and exits with the code; 70 when that command failed.
int completeMode(const Operands& operands) {
    std::uint32_t code = 0;
    if (!parseExitCode(operands[1], code)) {
        std::cerr << "complete: not an exit code: " << printable(operands[1]) << "\n";
        return 64;
    }
    const auto helper = environmentValue(u"KOVI_NATIVE_HELPER");
    const auto file = environmentValue(u"KOVI_COMPLETION_FILE");
    const auto nonce = environmentValue(u"KOVI_COMPLETION_NONCE");
    if (!helper || !file || !nonce) {
        std::cerr << "complete: the helper's variables are not set\n";
        return 70;
    }
    const win32::DWORD answer = startAndWait({*helper, u"complete", *file, *nonce, operands[0]});
    if (answer != 0) {
        std::cerr << "complete: the helper's complete ended with " << answer << "\n";
        return 70;
    }
    return static_cast<int>(code);
}

// Writes the own process id to the ready file, whole, by a rename.
bool writeReadyFile(const std::u16string& path) {
    const std::filesystem::path ready = platform::toFilesystemPath(path);
    std::filesystem::path pending = ready;
    pending += ".pending";
    {
        std::ofstream out(pending, std::ios::binary);
        out << win32::GetCurrentProcessId() << "\n";
        if (!out.flush()) return false;
    }
    std::filesystem::rename(pending, ready);
    return true;
}

// Waits up to a minute for the file to exist.
bool waitForFile(const std::u16string& path) {
    const std::filesystem::path file = platform::toFilesystemPath(path);
    for (int i = 0; i < 12000 && !std::filesystem::exists(file); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::filesystem::exists(file);
}

// Starts the command as a process of its own, the way any program would (not
// through the helper's seam on POSIX), and does not wait for it.
bool startDescendant(const std::vector<std::u16string>& arguments) {
#ifdef _WIN32
    std::u16string line = kovi::buildCommandLine(arguments);
    line.push_back(u'\0');
    win32::STARTUPINFOW startupInfo{};
    startupInfo.cb = sizeof startupInfo;
    win32::PROCESS_INFORMATION process{};
    if (!win32::CreateProcessW(nullptr, line.data(), nullptr, nullptr, win32::FALSE, 0, nullptr,
                               nullptr, &startupInfo, &process)) {
        std::cerr << "cannot start the descendant: Win32 error " << win32::GetLastError() << "\n";
        return false;
    }
    win32::CloseHandle(process.hThread);
    win32::CloseHandle(process.hProcess);
#else
    std::vector<std::string> bytes;
    for (const std::u16string& argument : arguments) bytes.push_back(platform::wideToBytes(argument));
    std::vector<char*> argv;
    for (std::string& argument : bytes) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        std::cerr << "cannot start the descendant\n";
        return false;
    }
#endif
    return true;
}

// linger <ready-file> <marker-file> <milliseconds> <stay|session|group>: on
// POSIX first moves to a session (setsid) or process group (setpgid) of its
// own when asked; then writes its process id to the ready file (whole, by a
// rename), sleeps, writes the marker file and exits with 0. A marker file
// that never appears shows that the process was ended before its time.
int lingerMode(const Operands& operands) {
    unsigned long milliseconds = 0;
    const std::u16string& how = operands[3];
    if (!parseMilliseconds(operands[2], milliseconds) ||
        (how != u"stay" && how != u"session" && how != u"group")) {
        std::cerr << "linger: bad operands\n";
        return 64;
    }
#ifndef _WIN32
    if (how == u"session" && ::setsid() < 0) return 70;
    if (how == u"group" && ::setpgid(0, 0) != 0) return 70;
#endif
    if (!writeReadyFile(operands[0])) return 70;
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    std::ofstream(platform::toFilesystemPath(operands[1]), std::ios::binary) << "still here\n";
    return 0;
}

// spawn <ready-file> <marker-file> <milliseconds> <stay|session|group>:
// starts "kovi-test-child linger ..." with the same operands as a process of
// its own, the way any program would (not through the helper's seam on
// POSIX), waits until it is ready and exits with 0 without waiting for it.
int spawnMode(const Operands& operands) {
    if (!startDescendant({ownPath(), u"linger", operands[0], operands[1], operands[2], operands[3]})) {
        return 70;
    }
    return waitForFile(operands[0]) ? 0 : 70;
}

// keep <file> <ready-file>: opens the existing file without sharing, writes
// the ready file, keeps the file open for ten minutes and exits with 0. Exit
// code 1 when the file cannot be opened.
int keepMode(const Operands& operands) {
    const win32::HANDLE file =
        win32::CreateFileW(operands[0].c_str(), win32::GENERIC_READ, 0, nullptr,
                           win32::OPEN_EXISTING, win32::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == win32::INVALID_HANDLE_VALUE) {
        std::cerr << "keep: cannot open " << printable(operands[0]) << ": Win32 error "
                  << win32::GetLastError() << "\n";
        return 1;
    }
    if (!writeReadyFile(operands[1])) return 70;
    std::this_thread::sleep_for(std::chrono::minutes(10));
    win32::CloseHandle(file);
    return 0;
}

// leave-holder <outcome> <exit code> <ready-file>: as complete, has the
// helper write the record for the outcome into the completion file; then
// starts "kovi-test-child keep <completion file> <ready-file>" as a process of
// its own, waits until that holds the file and exits with the code, leaving
// the descendant holding the completion file without sharing.
int leaveHolderMode(const Operands& operands) {
    std::uint32_t code = 0;
    if (!parseExitCode(operands[1], code)) {
        std::cerr << "leave-holder: not an exit code: " << printable(operands[1]) << "\n";
        return 64;
    }
    const int completed = completeMode({operands[0], u"0"});
    if (completed != 0) return completed;
    const auto file = environmentValue(u"KOVI_COMPLETION_FILE");
    if (!startDescendant({ownPath(), u"keep", *file, operands[2]}) || !waitForFile(operands[2])) {
        return 70;
    }
    return static_cast<int>(code);
}

// copy <source> <destination> <exit code>: writes the source's bytes (of any
// size) to the destination with write-through, as the helper writes a file,
// and exits with the code.
int copyMode(const Operands& operands) {
    std::uint32_t code = 0;
    if (!parseExitCode(operands[2], code)) {
        std::cerr << "copy: not an exit code: " << printable(operands[2]) << "\n";
        return 64;
    }
    std::ifstream in(platform::toFilesystemPath(operands[0]), std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in) {
        std::cerr << "copy: cannot read " << printable(operands[0]) << "\n";
        return 70;
    }
    kovi::writeFileThrough(operands[1], content, win32::CREATE_ALWAYS);
    return static_cast<int>(code);
}

// family <ready-file> <marker-file> <milliseconds>: a child with a descendant
// in its own process group. As spawn, starts "linger <ready-file>.descendant
// <marker-file>.descendant <milliseconds> stay" and waits until it is ready;
// then lingers itself as "linger <ready-file> <marker-file> <milliseconds> stay".
int familyMode(const Operands& operands) {
    const int spawned = spawnMode(
        {operands[0] + u".descendant", operands[1] + u".descendant", operands[2], u"stay"});
    if (spawned != 0) return spawned;
    return lingerMode({operands[0], operands[1], operands[2], u"stay"});
}

// ask: writes "ready" on standard output, reads one line from standard input,
// writes "got <line>" on standard output and exits with 0; exit code 1 when
// the input ends first. On a terminal it shows whether the child may read
// from it and write to it.
int askMode(const Operands&) {
    std::cout << "ready" << std::endl;
    std::string line;
    if (!std::getline(std::cin, line)) return 1;
    std::cout << "got " << line << std::endl;
    return 0;
}

// echo: copies standard input to standard output, then writes "echo done" on
// standard error, and exits with 0.
int echoMode(const Operands&) {
    const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    std::cout << input << std::flush;
    std::cerr << "echo done" << std::endl;
    return 0;
}

// write <file>: writes a short line to the file with write-through, flushes
// and closes it (the least a run pays for its result file), and exits with 0.
int writeMode(const Operands& operands) {
    kovi::writeFileThrough(operands[0], "written\n", win32::CREATE_ALWAYS);
    return 0;
}

// The text with each \uXXXX (four hex digits) turned into that UTF-16 code
// unit, a lone surrogate too; none for a backslash-u without four hex digits.
std::optional<std::u16string> unescapeUnits(const std::u16string& text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != u'\\' || i + 1 >= text.size() || text[i + 1] != u'u') {
            out += text[i];
            continue;
        }
        if (i + 6 > text.size()) return std::nullopt;
        char16_t unit = 0;
        for (std::size_t j = i + 2; j < i + 6; ++j) {
            const char16_t c = text[j];
            const int digit = c >= u'0' && c <= u'9'   ? c - u'0'
                              : c >= u'a' && c <= u'f' ? c - u'a' + 10
                              : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                                       : -1;
            if (digit < 0) return std::nullopt;
            unit = static_cast<char16_t>(unit * 16 + digit);
        }
        out += unit;
        i += 5;
    }
    return out;
}

// start-escaped <program> [arguments...]: starts the program with the
// arguments, each \uXXXX in them turned into that UTF-16 code unit (so that
// a test can hand a program text no command line of its own can carry, such
// as a lone surrogate), waits for it and exits with its exit code.
int startEscapedMode(const Operands& operands) {
    std::vector<std::u16string> arguments;
    for (const std::u16string& operand : operands) {
        const std::optional<std::u16string> unescaped = unescapeUnits(operand);
        if (!unescaped) {
            std::cerr << "start-escaped: a \\u without four hex digits in " << printable(operand) << "\n";
            return 64;
        }
        arguments.push_back(*unescaped);
    }
    return static_cast<int>(startAndWait(arguments));
}

#ifndef _WIN32
// raise <signal>: POSIX only; ends by the signal.
int raiseMode(const Operands& operands) {
    unsigned long number = 0;
    if (!parseMilliseconds(operands[0], number) || number == 0 || number > 64) return 64;
    std::signal(static_cast<int>(number), SIG_DFL);
    ::raise(static_cast<int>(number));
    return 70;
}
#endif

struct Mode {
    std::u16string_view name;
    std::size_t operandCount;  // with takesMore: the least number of operands
    int (*run)(const Operands&);
    const char* usage;
    bool takesMore = false;
};

const Mode kModes[] = {
    {u"hold", 2, holdMode, "hold <file> <milliseconds>"},
    {u"exit", 1, exitMode, "exit <code>"},
    {u"report", 1, reportMode, "report <file> [arguments...]", true},
    {u"complete", 2, completeMode, "complete <outcome> <exit code>"},
    {u"linger", 4, lingerMode, "linger <ready-file> <marker-file> <milliseconds> <stay|session|group>"},
    {u"spawn", 4, spawnMode, "spawn <ready-file> <marker-file> <milliseconds> <stay|session|group>"},
    {u"echo", 0, echoMode, "echo"},
    {u"write", 1, writeMode, "write <file>"},
    {u"family", 3, familyMode, "family <ready-file> <marker-file> <milliseconds>"},
    {u"ask", 0, askMode, "ask"},
    {u"keep", 2, keepMode, "keep <file> <ready-file>"},
    {u"leave-holder", 3, leaveHolderMode, "leave-holder <outcome> <exit code> <ready-file>"},
    {u"copy", 3, copyMode, "copy <source> <destination> <exit code>"},
    {u"start-escaped", 1, startEscapedMode, "start-escaped <program> [arguments...]", true},
#ifndef _WIN32
    {u"raise", 1, raiseMode, "raise <signal>"},
#endif
};

int childMain(const std::vector<std::u16string>& arguments) {
    if (arguments.size() >= 2) {
        const Operands operands(arguments.begin() + 2, arguments.end());
        for (const Mode& mode : kModes) {
            if (arguments[1] == mode.name &&
                (operands.size() == mode.operandCount ||
                 (mode.takesMore && operands.size() > mode.operandCount))) {
                try {
                    return mode.run(operands);
                } catch (const std::exception& failure) {
                    std::cerr << "kovi-test-child: " << failure.what() << "\n";
                    return 70;
                }
            }
        }
    }
    std::cerr << "usage: kovi-test-child <mode> [operands...], modes:\n";
    for (const Mode& mode : kModes) std::cerr << "  " << mode.usage << "\n";
    return 64;
}

}  // namespace

#ifdef _WIN32

#include <cwchar>

extern "C" {
int _dowildcard = 0;  // the arguments as given, without wildcard expansion
}

int wmain(int argc, wchar_t** argv) {
    std::vector<std::u16string> arguments;
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i], argv[i] + std::wcslen(argv[i]));
    return childMain(arguments);
}

#else

#include "platform/native_text.h"

int main(int argc, char** argv) {
    std::vector<std::u16string> arguments;
    for (int i = 0; i < argc; ++i) arguments.push_back(platform::bytesToWide(argv[i]));
    return childMain(arguments);
}

#endif
