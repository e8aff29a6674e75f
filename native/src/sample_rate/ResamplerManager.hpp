// Sample-rate conversion of a continuous stream of interleaved 16-bit audio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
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

    // process() in three steps, for a caller whose chunk is not in a vector: the JNI glue converts
    // straight from the pinned Java array into the converter's buffer and copies the result
    // straight out of the instance, so that a call allocates nothing once the buffers have grown.
    //   prepare(n)            the checks of process() and room for a chunk of n bytes; may throw
    //   takeInput(bytes, n)   converts the chunk into the converter's buffer; no allocation, no
    //                         throw: callable while a Java array is pinned
    //   convert(n)            runs the converter; throws as process() does. The bytes it returns
    //                         stay valid until the next call on the instance.
    // A caller that could not read the chunk after prepare(n) calls prepare(0), then convert(0).
    virtual void prepare(size_t n) = 0;
    virtual void takeInput(const uint8_t* bytes, size_t n) noexcept = 0;
    virtual std::span<const uint8_t> convert(size_t n) = 0;
};

}  // namespace lx_sample_rate
