#include "sample_rate/ResamplerManagerImpl.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace lx_sample_rate {
namespace {

// libsamplerate's own range check ([1/256, 256]) lets NaN through, and its converters then abort
// the process on an assertion. A NaN ratio is refused like any other ratio out of range.
bool ratioAccepted(double ratio) { return !std::isnan(ratio) && src_is_valid_ratio(ratio); }

// A ratio that src_process refuses with its own error number (SRC_ERR_BAD_SRC_RATIO).
constexpr double kRefusedRatio = 0.0;

}  // namespace

std::shared_ptr<ResamplerManager> ResamplerManager::create(int32_t converterType, double inputSampleRate,
                                                           double outputSampleRate, int32_t bitsPerSample,
                                                           int32_t channels) {
    return std::make_shared<ResamplerManagerImpl>(converterType, inputSampleRate, outputSampleRate, bitsPerSample,
                                                  channels);
}

ResamplerManagerImpl::ResamplerManagerImpl(int32_t converterType, double inputSampleRate, double outputSampleRate,
                                           int32_t bitsPerSample, int32_t channels)
    : _bits_per_sample(bitsPerSample),
      _channels(channels),
      _ratio(outputSampleRate / inputSampleRate),
      _ratio_valid(ratioAccepted(_ratio)) {
    if (bitsPerSample != 16) throw std::runtime_error("16-bit supported only");
    // libsamplerate asserts (aborts the process) on a channel count below 1, and process()
    // divides by it.
    if (channels < 1) throw std::invalid_argument("channels must be at least 1, got " + std::to_string(channels));
    int error = 0;  // a refused converter is reported by every process()
    _converter_state.reset(src_new(converterType, _channels, &error));
    if (_converter_state && _ratio_valid) src_set_ratio(_converter_state.get(), _ratio);
}

std::vector<uint8_t> ResamplerManagerImpl::process(const std::vector<uint8_t>& input) {
    prepare(input.size());
    takeInput(input.data(), input.size());
    const long generated = runConverter(input.size());
    std::vector<uint8_t> output(static_cast<size_t>(_channels) * static_cast<size_t>(generated) * sizeof(short));
    if (generated > 0)
        src_float_to_short_array(_output_floats.data(), reinterpret_cast<short*>(output.data()),
                                 static_cast<int>(_channels * generated));
    return output;
}

std::span<const uint8_t> ResamplerManagerImpl::convert(size_t n) {
    const long generated = runConverter(n);
    const size_t bytes = static_cast<size_t>(_channels) * static_cast<size_t>(generated) * sizeof(short);
    // prepare() made room for channels * ceil(ratio * frames) samples, more than generated.
    if (generated > 0)
        src_float_to_short_array(_output_floats.data(), reinterpret_cast<short*>(_output_bytes.data()),
                                 static_cast<int>(_channels * generated));
    return {_output_bytes.data(), bytes};
}

void ResamplerManagerImpl::prepare(size_t n) {
    if (_destroyed) throw std::logic_error("ResamplerManager: process called after destroy");
    if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw std::length_error("ResamplerManager: input longer than 2^31 - 1 bytes");
    const int32_t bytesPerSample = _bits_per_sample / 8;
    const long inputFrames = static_cast<long>(_pending_samples / _channels) +
                             static_cast<int32_t>(n) / (bytesPerSample * _channels);
    // src_process refuses a ratio out of range with its own error number (after reporting a
    // missing converter, if need be); giving it no room then avoids sizing a buffer from an
    // absurd, infinite or NaN ratio.
    const long outputFrames =
        _ratio_valid ? static_cast<long>(std::ceil(_ratio * static_cast<double>(inputFrames))) : 0;

    // The buffers only grow, so a stream of equal chunks allocates them once. Growing keeps the
    // carried frames at the front; a failed allocation leaves the stream as it was.
    const size_t inputSamples = _pending_samples + n / 2;
    if (_input_floats.size() < inputSamples) _input_floats.resize(inputSamples);
    const size_t outputSamples = static_cast<size_t>(_channels) * static_cast<size_t>(outputFrames);
    if (_output_floats.size() < outputSamples) _output_floats.resize(outputSamples);
    if (_output_bytes.size() < outputSamples * sizeof(short)) _output_bytes.resize(outputSamples * sizeof(short));
    _prepared_output_frames = outputFrames;
}

void ResamplerManagerImpl::takeInput(const uint8_t* bytes, size_t n) noexcept {
    // Carried frames first, then this chunk. libsamplerate reads the chunk's bytes as shorts
    // (a vector's storage and a Java array's elements are aligned for them); samples of a
    // trailing partial frame are converted but not handed on.
    if (n / 2 > 0)
        src_short_to_float_array(reinterpret_cast<const short*>(bytes), _input_floats.data() + _pending_samples,
                                 static_cast<int>(n / 2));
}

long ResamplerManagerImpl::runConverter(size_t n) {
    const int32_t bytesPerSample = _bits_per_sample / 8;
    const long inputFrames = static_cast<long>(_pending_samples / _channels) +
                             static_cast<int32_t>(n) / (bytesPerSample * _channels);
    SRC_DATA request{};
    request.data_in = _input_floats.data();
    request.data_out = _output_floats.data();
    request.input_frames = inputFrames;
    request.output_frames = _prepared_output_frames;
    request.end_of_input = 0;
    request.src_ratio = _ratio_valid ? _ratio : kRefusedRatio;
    const int result = src_process(_converter_state.get(), &request);
    if (result != 0) throw std::runtime_error("src_process failed: " + std::to_string(result));

    // Whole frames that the converter did not take lead the next call.
    const size_t used = static_cast<size_t>(request.input_frames_used) * _channels;
    _pending_samples = static_cast<size_t>(inputFrames) * _channels - used;
    // An empty first chunk leaves the buffer without storage: memmove may not see its null.
    if (_pending_samples > 0)
        std::memmove(_input_floats.data(), _input_floats.data() + used, _pending_samples * sizeof(float));
    return request.output_frames_gen;
}

void ResamplerManagerImpl::destroy() {
    _destroyed = true;
    _converter_state.reset();
    _input_floats = {};
    _output_floats = {};
    _output_bytes = {};
    _pending_samples = 0;
}

}  // namespace lx_sample_rate
