#pragma once

#include <cstdint>

// A clock for QueueStrategy that tests set by hand, and that counts how often it was read.
// Used only from the thread that offers buffers.
struct FakeClock {
    static inline std::int64_t nowNs = 0;
    static inline int reads = 0;

    static std::int64_t read() {
        ++reads;
        return nowNs;
    }
    static void setMs(std::int64_t ms) { nowNs = ms * 1'000'000; }
    static void advanceMs(std::int64_t ms) { nowNs += ms * 1'000'000; }
    static void reset() {
        nowNs = 0;
        reads = 0;
    }
};
