// Opus encoding of 16-bit interleaved audio into the application's direct buffer.
#pragma once

#include "opus/OpusApplication.hpp"

#include <DataRef.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lx_opus {

// One stream's encoder. Every packet is written at the start of the view given to create(); the
// caller keeps that memory alive while the instance exists and reads it only between calls.
// Not thread-safe: one caller at a time.
class OpusEncoderManager {
public:
    virtual ~OpusEncoderManager() = default;

    static std::shared_ptr<OpusEncoderManager> create(const djinni::DataView& outputView);

    // "" on success, else the libopus error number in decimal.
    virtual std::string start(int32_t sampleRate, int32_t channels, OpusApplication application) = 0;
    // Bits per second or a libopus special value (OPUS_AUTO, OPUS_BITRATE_MAX); status as start().
    virtual std::string setEncoderBitrate(int32_t bitrate) = 0;
    // In-band forward error correction: each packet also carries a coarse copy of the one before,
    // which the receiver decodes with decodeFec() when that one was lost. libopus adds it only
    // when the loss-rate hint below is above zero. Status as start().
    virtual std::string setInbandFec(bool enabled) = 0;
    // The share of packets the network is expected to lose, 0 to 100: the more, the more bits
    // go to the redundancy. Status as start().
    virtual std::string setPacketLossPercentage(int32_t percentage) = 0;
    // Discontinuous transmission: during silence the encoder sends a packet only now and then
    // (encode() returns 1 or 2 bytes for the ones it skips, which need not be sent). Status as start().
    virtual std::string setDtx(bool enabled) = 0;
    // Encodes frameSize samples per channel read from pcm at byte offset `offset`; returns the
    // packet length written at the start of the view, or a negative libopus error.
    virtual int32_t encode(const std::vector<uint8_t>& pcm, int32_t offset, int32_t maxPacketBytes,
                           int32_t frameSize) = 0;
    virtual void stop() = 0;
    // Releases the codec; a later start() makes a new one.
    virtual void destroy() = 0;
};

}  // namespace lx_opus
