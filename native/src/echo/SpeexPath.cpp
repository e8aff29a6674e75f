#include "echo/SpeexPath.hpp"

#include "common/Pcm.hpp"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace lx_echo {

namespace {

// A cap, not a fixed rate: a 48000 Hz stream runs inside at 16000, an 8000 Hz one stays at 8000.
constexpr int32_t kMaxInnerRate = 16000;
constexpr int32_t kTailMs = 250;
// Speex's resampler at quality 3: alias-free to within its band edge, 1.5 ms each way.
constexpr int kResamplerQuality = 3;

SpeexResamplerState* makeResampler(int32_t from, int32_t to) {
    int error = 0;
    SpeexResamplerState* r = speex_resampler_init(1, static_cast<spx_uint32_t>(from), static_cast<spx_uint32_t>(to),
                                                  kResamplerQuality, &error);
    if (!r || error != RESAMPLER_ERR_SUCCESS) throw std::runtime_error("echo canceller: a resampler could not be made");
    return r;
}

// The notch's radius by rate, as Speex's canceller sets it for the rate it is told, and the
// denominator it pairs with a radius.
float notchRadius(int32_t rate) { return rate < 12000 ? 0.9f : rate < 24000 ? 0.982f : 0.992f; }
float notchDen2(float r) { return r * r + 0.7f * (1 - r) * (1 - r); }

}  // namespace

SpeexPath::NotchUndo::NotchUndo(int32_t rate) {
    // Speex's notch is r (1 - z^-1)^2 / (1 - 2r z^-1 + d(r) z^-2); this filter is its denominator
    // over r (1 - 2q z^-1 + d(q) z^-2), which leaves (1 - z^-1)^2 / (1 - 2q z^-1 + d(q) z^-2).
    const float r = notchRadius(rate);
    const float q = 1.0f - 48.0f / static_cast<float>(rate);
    _section.b0 = 1.0f / r;
    _section.b1 = -2.0f;
    _section.b2 = notchDen2(r) / r;
    _section.a1 = -2.0f * q;
    _section.a2 = notchDen2(q);
    _dcPole = 1.0f - 16.0f / static_cast<float>(rate);
}

void SpeexPath::NotchUndo::apply(const int16_t* in, int16_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // A DC blocker first: the filter lifts what lies just above DC, an offset too.
        const float x = static_cast<float>(in[i]);
        _dc = x - _dcIn + _dcPole * _dc;
        _dcIn = x;
        out[i] = lx_common::clampToPcm(_section.run(_dc));
    }
}

SpeexPath::SpeexPath(int32_t rate)
    : _rate(rate),
      _innerRate(std::min(rate, kMaxInnerRate)),
      _samples(static_cast<size_t>(rate / 100)),
      _innerSamples(static_cast<size_t>(_innerRate / 100)),
      _renderRing(kRenderBlocks * _innerSamples),
      _far(_innerSamples),
      _mic(_innerSamples),
      _out(_innerSamples),
      _notchUndo(_innerRate) {
    _echo = speex_echo_state_init(static_cast<int>(_innerSamples), _innerRate * kTailMs / 1000);
    _preprocess = speex_preprocess_state_init(static_cast<int>(_innerSamples), _innerRate);
    if (!_echo || !_preprocess) {
        release();
        throw std::runtime_error("echo canceller: Speex's canceller could not be made");
    }
    int value = _innerRate;
    speex_echo_ctl(_echo, SPEEX_ECHO_SET_SAMPLING_RATE, &value);
    // The preprocessor applies its residual echo suppression only with its denoiser on; the
    // engine's own noise suppressor comes later, so this one keeps its default, mild depth.
    value = 1;
    speex_preprocess_ctl(_preprocess, SPEEX_PREPROCESS_SET_DENOISE, &value);
    speex_preprocess_ctl(_preprocess, SPEEX_PREPROCESS_SET_ECHO_STATE, _echo);
    // The preprocessor holds its output back by one block.
    _lag = _samples;
    if (_innerRate != _rate) {
        try {
            _downRender = makeResampler(_rate, _innerRate);
            _downMic = makeResampler(_rate, _innerRate);
            _up = makeResampler(_innerRate, _rate);
        } catch (...) {
            release();
            throw;
        }
        // Both resamplers' delays in the stream's samples: the decimator's (given at the inner
        // rate, scaled up) and the interpolator's.
        const size_t ratio = static_cast<size_t>(_rate / _innerRate);
        _lag += static_cast<size_t>(speex_resampler_get_output_latency(_downMic)) * ratio +
                static_cast<size_t>(speex_resampler_get_output_latency(_up));
    }
}

SpeexPath::~SpeexPath() { release(); }

void SpeexPath::release() {
    if (_up) speex_resampler_destroy(_up);
    if (_downMic) speex_resampler_destroy(_downMic);
    if (_downRender) speex_resampler_destroy(_downRender);
    // Goes before the echo state, whose pointer it was given in the constructor.
    if (_preprocess) speex_preprocess_state_destroy(_preprocess);
    if (_echo) speex_echo_state_destroy(_echo);
    // Nulled so that a second call finds nothing to free.
    _up = _downMic = _downRender = nullptr;
    _preprocess = nullptr;
    _echo = nullptr;
}

void SpeexPath::render(const int16_t* block) {
    if (_renderCount == kRenderBlocks) {  // the capture side fell behind: drop the oldest
        _renderFirst = (_renderFirst + 1) % kRenderBlocks;
        --_renderCount;
    }
    // The first free slot, wrapping at the end: with the oldest at 14 and 3 waiting, (14 + 3) % 16
    // gives slot 1.
    int16_t* slot = _renderRing.data() + ((_renderFirst + _renderCount) % kRenderBlocks) * _innerSamples;
    if (_downRender) {
        // Both counts are in-out: Speex overwrites them with the samples consumed and written, so
        // they are set afresh for every block.
        spx_uint32_t in = static_cast<spx_uint32_t>(_samples), out = static_cast<spx_uint32_t>(_innerSamples);
        speex_resampler_process_int(_downRender, 0, block, &in, slot, &out);
    } else {
        std::memcpy(slot, block, _innerSamples * sizeof(int16_t));
    }
    ++_renderCount;
}

void SpeexPath::capture(const int16_t* mic, int16_t* out) {
    if (_renderCount > 0) {
        std::memcpy(_far.data(), _renderRing.data() + _renderFirst * _innerSamples, _innerSamples * sizeof(int16_t));
        _renderFirst = (_renderFirst + 1) % kRenderBlocks;
        --_renderCount;
    } else {
        std::fill(_far.begin(), _far.end(), int16_t{0});
    }
    if (_downMic) {
        spx_uint32_t n = static_cast<spx_uint32_t>(_samples), m = static_cast<spx_uint32_t>(_innerSamples);
        speex_resampler_process_int(_downMic, 0, mic, &n, _mic.data(), &m);
        _notchUndo.apply(_mic.data(), _mic.data(), _innerSamples);
    } else {
        _notchUndo.apply(mic, _mic.data(), _innerSamples);
    }
    int16_t* linear = _up ? _out.data() : out;
    speex_echo_cancellation(_echo, _mic.data(), _far.data(), linear);
    speex_preprocess_run(_preprocess, linear);
    if (_up) {
        spx_uint32_t m = static_cast<spx_uint32_t>(_innerSamples), n = static_cast<spx_uint32_t>(_samples);
        speex_resampler_process_int(_up, 0, _out.data(), &m, out, &n);
    }
}

}  // namespace lx_echo
