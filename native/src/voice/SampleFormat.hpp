// The sample formats a stream may carry, and their conversion to and from the 16-bit samples the
// voice processing runs on. Plain loops over the caller's memory: no allocation, no lock, safe on
// the audio threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lx_voice {

// Interleaved, in the platform's byte order; 24-bit samples packed in 3 bytes.
enum class SampleFormat { S8, S16, S24, S32, F32, F64 };

std::size_t bytesPerSample(SampleFormat format) noexcept;

// `count` samples of `format` at `in` to 16-bit samples (floats clamped to [-1, 1], rounded).
void toPcm16(SampleFormat format, const void* in, std::size_t count, int16_t* out) noexcept;
// `count` 16-bit samples to `format` at `out` (each 16-bit value scaled up, or down for 8-bit).
void fromPcm16(SampleFormat format, const int16_t* in, std::size_t count, void* out) noexcept;

}  // namespace lx_voice
