#include "probe/durability_probe.h"

#include <stdexcept>

namespace kovi {

int runDurabilityProbe(const std::u16string&) {
    throw std::runtime_error("durability-probe is not available in this build");
}

}  // namespace kovi
