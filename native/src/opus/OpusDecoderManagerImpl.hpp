/*
 * Declares the libopus decoder, which owns one codec at a time and writes its audio into the view
 * held since construction.
 */
#pragma once

#include "opus/OpusDecoderManager.hpp"

#include <opus/opus.h>

namespace lx_opus {

class OpusDecoderManagerImpl final : public OpusDecoderManager {
public:
    explicit OpusDecoderManagerImpl(const djinni::DataView& outputView) : _outputView(outputView) {}

    std::string start(int32_t sampleRate, int32_t channels) override;
    int32_t decode(const std::vector<uint8_t>& packet, int32_t frameSize) override;
    int32_t decodeFec(const std::vector<uint8_t>& nextPacket, int32_t frameSize) override;
    void stop() override;
    void destroy() override;

    // The current codec (null without one), for decoder queries.
    OpusDecoder* codec() const { return _decoder.get(); }

private:
    // Shared by decode() and decodeFec(); fec 1 asks libopus for the redundancy in the packet
    // instead of its own audio.
    int32_t decodeInto(const std::vector<uint8_t>& packet, int32_t frameSize, int fec);

    struct Release {
        void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
    };

    // Set by start(); converts samples per channel into bytes.
    int32_t _channels = 0;
    std::unique_ptr<OpusDecoder, Release> _decoder;
    djinni::DataView _outputView;
};

}  // namespace lx_opus
