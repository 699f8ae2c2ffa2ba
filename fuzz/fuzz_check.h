// What the fuzz targets share: a check that stops the run with a message, so
// that libFuzzer records the input that broke a property.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace fuzzcheck {

[[noreturn]] inline void broken(const char* property) {
    std::fprintf(stderr, "property broken: %s\n", property);
    std::abort();
}

inline void check(bool holds, const char* property) {
    if (!holds) broken(property);
}

}  // namespace fuzzcheck
