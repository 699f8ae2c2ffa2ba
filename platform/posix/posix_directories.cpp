#include "platform/directories.h"

namespace platform {

std::error_code createDirectories(const std::filesystem::path& path) {
    std::error_code code;
    std::filesystem::create_directories(path, code);
    return code;
}

}  // namespace platform
