#pragma once

#include <cmath>
#include <cstdint>

namespace lx_common {

// A sample in 16-bit scale to the nearest 16-bit sample, clipped at full scale.
inline int16_t clampToPcm(float v) noexcept {
    v = std::nearbyint(v);
    v = v > -32768.0f ? v : -32768.0f;
    v = v < 32767.0f ? v : 32767.0f;
    return static_cast<int16_t>(v);
}

}  // namespace lx_common
