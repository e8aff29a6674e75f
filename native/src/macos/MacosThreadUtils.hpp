// Quality-of-service class of the calling thread.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>

namespace lx_macos {

enum class QosClass : int {
    USER_INTERACTIVE = 0,
    USER_INITIATED = 1,
    DEFAULT = 2,
    UTILITY = 3,
    BACKGROUND = 4,
    UNSPECIFIED = 5,
};

class MacosThreadUtils {
public:
    virtual ~MacosThreadUtils() = default;

    // Sets the class of the calling thread only. The result is 0; the error is the status the
    // system refused the class with. A value outside the enumeration is taken as USER_INTERACTIVE.
    static tl::expected<int8_t, int32_t> setQos(QosClass qosClass);
};

}  // namespace lx_macos
