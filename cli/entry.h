// The front end: one command per process.
#pragma once

#include <string>
#include <vector>

namespace kovi {

// Dispatches the argument vector (argument 0 is the program's name) to its
// command and returns the process exit code: the handler's result, 1 after a
// FAIL report for any failure, or 64 after the usage text.
int entry(const std::vector<std::u16string>& arguments);

}  // namespace kovi
