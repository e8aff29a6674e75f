// Sample-rate conversion of a continuous stream of interleaved 16-bit audio.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace lx_sample_rate {

// One instance per stream and direction; rates, converter quality and channel count are fixed
// at creation. Calls on one instance must not overlap (the converter carries the stream's
// state); separate instances are independent.
class ResamplerManager {
public:
    virtual ~ResamplerManager() = default;

    // converterType is one of libsamplerate's converter constants (SRC_SINC_BEST_QUALITY 0 ...
    // SRC_LINEAR 4). Throws std::runtime_error("16-bit supported only") unless bitsPerSample is
    // 16, and std::invalid_argument when channels is below 1. A converter that libsamplerate
    // refuses to make shows as a failure of every process().
    static std::shared_ptr<ResamplerManager> create(int32_t converterType, double inputSampleRate,
                                                    double outputSampleRate, int32_t bitsPerSample, int32_t channels);

    // Converts the next chunk of the stream (little-endian 16-bit samples, channels
    // interleaved) and returns what the converter produced for it: whole frames, possibly none.
    // Bytes of a trailing partial frame are ignored. Throws std::runtime_error
    // ("src_process failed: <libsamplerate error number>") when the converter fails, and
    // std::logic_error after destroy().
    virtual std::vector<uint8_t> process(const std::vector<uint8_t>& input) = 0;

    // Ends the stream and releases the converter. Calling it again does nothing.
    virtual void destroy() = 0;
};

}  // namespace lx_sample_rate
