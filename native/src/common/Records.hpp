// Records shared across subsystems.
#pragma once

#include <cstdint>
#include <string>

namespace lx_common {

struct NativeError {
    std::string label;
    std::string eventName;
};

struct Dummy {};

// Playback queue statistics; the peak and the drop count cover the time since the previous read.
struct AudioOutputStats {
    int64_t maxQueueSize = 0;          // peak level (buffers) seen by offers
    int64_t queueSize = 0;             // buffers waiting now
    int64_t discardedBufferCount = 0;  // offers the strategy dropped
};

}  // namespace lx_common
