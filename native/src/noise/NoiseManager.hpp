// Speech denoising, one 10 ms mono frame at a time, with an optional voice-detection cutoff.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lx_noise {

// One instance keeps one stream's suppressor state: feed it that stream's frames in order,
// from one thread at a time.
class NoiseManager {
public:
    virtual ~NoiseManager() = default;

    // Throws std::runtime_error if the suppressor state cannot be made.
    static std::shared_ptr<NoiseManager> create();

    // Samples per frame; processFrame takes twice as many bytes.
    virtual int32_t getRequiredSamplesCount() = 0;

    // From now on, frames without voice (probability below voiceThreshold) come out silent once
    // voiceHoldMs have passed since the last voice frame. inputMix > 0 blends that share of the
    // unprocessed input into every processed frame, also after a later disable.
    virtual void enableVoiceDetectionCutoff(int64_t voiceHoldMs, float voiceThreshold, float inputMix) = 0;
    virtual void disableVoiceDetectionCutoff() = 0;

    // Denoises the `size` bytes of 16-bit little-endian mono samples at `offset` in `frame`.
    // The error text names a wrong size, or a range that does not lie within `frame`.
    virtual tl::expected<std::vector<uint8_t>, std::string> processFrame(const std::vector<uint8_t>& frame,
                                                                         int32_t offset, int32_t size) = 0;
};

}  // namespace lx_noise
