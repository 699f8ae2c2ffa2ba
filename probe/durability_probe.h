// The durability probe: proves that a directory publishes files durably.
#pragma once

#include <string>

namespace kovi {

// Returns 0 after writing the probe report to standard output.
int runDurabilityProbe(const std::u16string& directory);

}  // namespace kovi
