// kovi-test-child: a program that behaves as an end-to-end test asks.
//
//   kovi-test-child <mode> [operands...]
//
// Each mode is one row of the table below and one function. Files and other
// platform objects go through the same seam as the helper, so a mode behaves
// alike on both builds. Exit code 64 and a line on standard error for a
// command line that matches no mode.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/win32.h"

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

struct Mode {
    std::u16string_view name;
    std::size_t operandCount;
    int (*run)(const Operands&);
    const char* usage;
};

const Mode kModes[] = {
    {u"hold", 2, holdMode, "hold <file> <milliseconds>"},
};

int childMain(const std::vector<std::u16string>& arguments) {
    if (arguments.size() >= 2) {
        const Operands operands(arguments.begin() + 2, arguments.end());
        for (const Mode& mode : kModes) {
            if (arguments[1] == mode.name && operands.size() == mode.operandCount) {
                return mode.run(operands);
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
