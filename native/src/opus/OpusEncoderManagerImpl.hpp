/*
 * Declares the libopus encoder, which owns one codec at a time along with its channel count and
 * writes each packet over the last one in the view.
 */
#pragma once

#include "opus/OpusEncoderManager.hpp"

#include <opus/opus.h>

namespace lx_opus {

class OpusEncoderManagerImpl final : public OpusEncoderManager {
public:
    explicit OpusEncoderManagerImpl(const djinni::DataView& outputView) : _outputView(outputView) {}

    std::string start(int32_t sampleRate, int32_t channels, OpusApplication application) override;
    std::string setEncoderBitrate(int32_t bitrate) override;
    std::string setInbandFec(bool enabled) override;
    std::string setPacketLossPercentage(int32_t percentage) override;
    std::string setDtx(bool enabled) override;
    int32_t encode(const std::vector<uint8_t>& pcm, int32_t offset, int32_t maxPacketBytes,
                   int32_t frameSize) override;
    void stop() override;
    void destroy() override;

    // The current codec (null without one), for encoder queries such as OPUS_GET_APPLICATION.
    OpusEncoder* codec() const { return _encoder.get(); }

private:
    // Memory from opus_encoder_create() has to go back through opus_encoder_destroy(), not delete.
    struct Release {
        void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
    };

    std::unique_ptr<OpusEncoder, Release> _encoder;
    // Its size is the upper limit for maxPacketBytes in encode().
    djinni::DataView _outputView;
    int32_t _channels = 0;  // of _encoder; libopus offers no query for it
};

}  // namespace lx_opus
