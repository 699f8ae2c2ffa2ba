// Reading the process environment.
#pragma once

#include <string>

namespace kovi {

// The variable's value, or empty text when it is not set. Raises the
// GetEnvironmentVariableW failure text when the value cannot be read whole.
std::u16string readEnvironmentVariable(const std::u16string& name);

}  // namespace kovi
