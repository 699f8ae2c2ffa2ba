// The Windows-rules splitter gives every argument list back unchanged from
// the command line that buildCommandLine joins.
//
// Input: the argument list, one byte a code unit. Byte 0x00 ends an argument,
// 0xFF takes the code unit from the next two bytes (little endian, any value,
// NUL and lone surrogates included), every other byte is the code unit of the
// same value. The first argument is the program. As for a real file name, it
// holds no double quote and does not end in a backslash: those are dropped.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/command_line_split.h"
#include "runner/command_line.h"

namespace {

std::vector<std::u16string> argumentsOf(const std::uint8_t* data, std::size_t size) {
    std::vector<std::u16string> arguments(1);
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t byte = data[i];
        if (byte == 0x00) {
            arguments.emplace_back();
        } else if (byte == 0xFF && i + 2 < size) {
            arguments.back() += static_cast<char16_t>(data[i + 1] | (data[i + 2] << 8));
            i += 2;
        } else {
            arguments.back() += static_cast<char16_t>(byte);
        }
    }
    std::u16string& program = arguments.front();
    std::erase(program, u'"');
    while (!program.empty() && program.back() == u'\\') program.pop_back();
    return arguments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::u16string> arguments = argumentsOf(data, size);
    const std::u16string line = kovi::buildCommandLine(arguments);
    fuzzcheck::check(platform::splitCommandLine(line) == arguments,
                     "the split command line gives the argument list back");
    return 0;
}
