#include "runner/managed_process.h"

#include <stdexcept>

namespace kovi {

int runManagedProcess(const std::u16string&, const std::u16string&, const std::u16string&,
                      const std::vector<std::u16string>&) {
    throw std::runtime_error("run is not available in this build");
}

}  // namespace kovi
