#pragma once

#include "sample_rate/ResamplerManager.hpp"

#include <samplerate.h>

namespace lx_sample_rate {

class ResamplerManagerImpl final : public ResamplerManager {
public:
    ResamplerManagerImpl(int32_t converterType, double inputSampleRate, double outputSampleRate,
                         int32_t bitsPerSample, int32_t channels);

    std::vector<uint8_t> process(const std::vector<uint8_t>& input) override;
    void destroy() override;

private:
    struct ConverterDeleter {
        void operator()(SRC_STATE* state) const noexcept { src_delete(state); }
    };

    // Null when src_new refused the converter (src_process then reports SRC_ERR_BAD_STATE) or
    // after destroy().
    std::unique_ptr<SRC_STATE, ConverterDeleter> converterState;
    int32_t bitsPerSample;
    int32_t channels;
    double ratio;  // output rate / input rate
    // The converter's float buffers, kept from call to call. inputFloats starts with the
    // pendingSamples (whole frames) that the converter left unused in the last call; they lead
    // the next call so that no audio is dropped.
    std::vector<float> inputFloats;
    std::vector<float> outputFloats;
    size_t pendingSamples = 0;
    bool destroyed = false;
};

}  // namespace lx_sample_rate
