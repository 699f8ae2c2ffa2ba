#include "completion/commands.h"

#include <stdexcept>

namespace kovi {

int completeCommand(const std::u16string&, const std::u16string&, const std::u16string&) {
    throw std::runtime_error("complete is not available in this build");
}

int selfNormalFailureCommand() {
    throw std::runtime_error("self-normal-failure is not available in this build");
}

void selfTerminatedCommand() {
    throw std::runtime_error("self-terminated is not available in this build");
}

}  // namespace kovi
