// Opus decoding into 16-bit interleaved audio in the application's direct buffer.
#pragma once

#include <DataRef.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lx_opus {

// One stream's decoder. Audio is written at the start of the view given to create(); the caller
// keeps that memory alive while the instance exists and reads it only between calls.
// Not thread-safe: one caller at a time.
class OpusDecoderManager {
public:
    virtual ~OpusDecoderManager() = default;

    static std::shared_ptr<OpusDecoderManager> create(const djinni::DataView& outputView);

    // "" on success, else the libopus error number in decimal.
    virtual std::string start(int32_t sampleRate, int32_t channels) = 0;
    // Decodes one packet (empty: a lost packet, concealed) of at most frameSize samples per
    // channel; returns the number of bytes written at the start of the view, or a negative
    // libopus error.
    virtual int32_t decode(const std::vector<uint8_t>& packet, int32_t frameSize) = 0;
    // Stands in for a lost packet with the redundancy that nextPacket (the one after it) carries:
    // decodes frameSize samples per channel, exactly the lost packet's duration. Without
    // redundancy in nextPacket libopus conceals instead. Call it before decode(nextPacket).
    // Returns as decode().
    virtual int32_t decodeFec(const std::vector<uint8_t>& nextPacket, int32_t frameSize) = 0;
    virtual void stop() = 0;
    // Releases the codec; a later start() makes a new one.
    virtual void destroy() = 0;
};

}  // namespace lx_opus
