// The durability probe: proves that a directory publishes files durably.
#pragma once

#include <string>
#include <string_view>

namespace kovi {

// The probe report, line feed included.
inline constexpr std::string_view kProbeReport =
    "{\"profile\":\"kovi-windows-native-helper/1\",\"status\":\"PASS\","
    "\"check\":\"write-through-publication\"}\n";

// Returns the probe report, for the front end to write to standard output,
// once the directory has passed; any failure is thrown.
std::string_view runDurabilityProbe(const std::u16string& directory);

}  // namespace kovi
