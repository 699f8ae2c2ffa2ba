// The message a call raised, for tests of failure texts.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace testing_support {

// The message of the runtime error the call raised, or "<no failure>".
inline std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& failure) {
        return failure.what();
    }
    return "<no failure>";
}

}  // namespace testing_support
