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

    void prepare(size_t n) override;
    void takeInput(const uint8_t* bytes, size_t n) noexcept override;
    std::span<const uint8_t> convert(size_t n) override;

private:
    // src_process over the chunk in place, keeping the frames it did not take; returns the
    // number of frames generated into outputFloats.
    long runConverter(size_t n);

    struct ConverterDeleter {
        void operator()(SRC_STATE* state) const noexcept { src_delete(state); }
    };

    // Null when src_new refused the converter (src_process then reports SRC_ERR_BAD_STATE) or
    // after destroy().
    std::unique_ptr<SRC_STATE, ConverterDeleter> _converter_state;
    int32_t _bits_per_sample;
    int32_t _channels;
    double _ratio;       // output rate / input rate
    bool _ratio_valid;   // whether libsamplerate accepts ratio (it never changes)
    // The converter's float buffers, kept from call to call. inputFloats starts with the
    // pendingSamples (whole frames) that the converter left unused in the last call; they lead
    // the next call so that no audio is dropped.
    std::vector<float> _input_floats;
    std::vector<float> _output_floats;
    std::vector<uint8_t> _output_bytes;  // convert()'s result
    size_t _pending_samples = 0;
    long _prepared_output_frames = 0;  // the room that prepare() made for the chunk
    bool _destroyed = false;
};

}  // namespace lx_sample_rate
