// The application's end of a playback stream: it offers buffers and reads statistics.
#pragma once

#include "common/Records.hpp"

#include <cstdint>
#include <vector>

namespace lx_rtaudio {

class AudioOutputQueue {
public:
    virtual ~AudioOutputQueue() = default;
    // Offers a copy of data to the playback queue; the strategy stores or drops it. One thread at
    // a time. Bytes in the stream's format; what exceeds one callback's buffer is not played.
    virtual void enqueue(const std::vector<uint8_t>& data) = 0;
    // Peak level and drops since the previous call (both reset by it), and the current level.
    virtual lx_common::AudioOutputStats getStats() = 0;
};

}  // namespace lx_rtaudio
