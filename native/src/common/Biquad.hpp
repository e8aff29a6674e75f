#pragma once

#include <cmath>
#include <cstdint>

namespace lx_common {

// A second-order section, direct form I, one per signal. Made empty, it passes its input as it is.
struct Biquad {
    float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    // Butterworth lowpass at `cutoffHz`.
    static Biquad lowpass(int32_t rate, double cutoffHz) {
        const double w = 2 * M_PI * cutoffHz / rate, cs = std::cos(w), alpha = std::sin(w) / std::sqrt(2.0), a0 = 1 + alpha;
        Biquad f;
        f.b0 = f.b2 = static_cast<float>((1 - cs) / 2 / a0);
        f.b1 = static_cast<float>((1 - cs) / a0);
        f.a1 = static_cast<float>(-2 * cs / a0);
        f.a2 = static_cast<float>((1 - alpha) / a0);
        return f;
    }

    float run(float x) noexcept {
        const float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1, x1 = x, y2 = y1, y1 = y;
        return y;
    }
};

}  // namespace lx_common
