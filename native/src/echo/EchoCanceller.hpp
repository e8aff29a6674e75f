// Acoustic echo cancellation for a call: what the speaker plays (the render side) is the
// reference that is taken out of what the microphone hears (the capture side).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace lx_echo {

struct EchoStats {
    double echoReturnLossEnhancementDb = 0;  // how far the canceller lowers the echo now
    int32_t delayMs = 0;                     // the echo path's delay as the canceller estimates it
};

// One instance serves one call: every 10 ms block about to be played goes to analyzeRender,
// every 10 ms block captured goes through processCapture. Blocks are 16-bit little-endian,
// interleaved, of getFrameBytes() bytes on both sides. One render or capture call at a time;
// getStats and getFrameBytes may overlap them.
class EchoCanceller {
public:
    virtual ~EchoCanceller() = default;

    // 8, 16, 32 or 48 kHz, 1 or 2 channels; std::invalid_argument otherwise, std::runtime_error
    // if the canceller cannot be set up.
    static std::shared_ptr<EchoCanceller> create(int32_t sampleRate, int32_t channels);

    // 10 ms of audio: rate / 100 × channels × 2.
    virtual int32_t getFrameBytes() = 0;

    // std::invalid_argument for a block of another size (nothing is fed then).
    virtual void analyzeRender(const std::vector<uint8_t>& frame) = 0;
    virtual std::vector<uint8_t> processCapture(const std::vector<uint8_t>& frame) = 0;

    virtual EchoStats getStats() = 0;
};

}  // namespace lx_echo
