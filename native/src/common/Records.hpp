// Records shared across subsystems.
#pragma once

#include <string>

namespace lx_common {

struct NativeError {
    std::string label;
    std::string eventName;
};

struct Dummy {};

}  // namespace lx_common
