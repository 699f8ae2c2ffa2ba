#include "platform/win32.h"

namespace win32 {
namespace {
Api* installed = nullptr;
}

Api& api() { return installed != nullptr ? *installed : systemApi(); }

ScopedApi::ScopedApi(Api& replacement) : previous_(installed) { installed = &replacement; }

ScopedApi::~ScopedApi() { installed = previous_; }

}  // namespace win32
