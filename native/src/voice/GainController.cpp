#include "voice/GainController.hpp"

#include <speex/speex_preprocess.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace lx_voice {

namespace {

constexpr int32_t kInnerRate = 16000;
constexpr size_t kInnerSamples = kInnerRate / 100;
// Speex's AGC level that brings speech to kReferenceDbfs (measured at 16 kHz with the active
// speech level of tests/voice_gain/SpeechLevel.hpp); other targets offset its gain. Its level
// stops at 32768, which would cap the target near -13 dBFS.
constexpr float kSpeexLevel = 7680.0f;
constexpr int32_t kReferenceDbfs = -26;
constexpr double kMinGainDb = -30.0, kMaxGainDb = 35.0;
// Speex rises by at most 20 dB/s (its default of 12 takes 3 s from -45 dBFS) and falls by 40.
constexpr int kSpeexIncrementDbPerSecond = 20;
constexpr int kSpeexDecrementDbPerSecond = -40;
// Its own ceiling leaves room for kMaxGainDb at the lowest target.
constexpr int kSpeexMaxGainDb = static_cast<int>(kMaxGainDb) + (kReferenceDbfs - GainController::kMinTargetDbfs);
// Speex's resampler at quality 3 (as the echo canceller's Speex path): 1.5 ms of delay, cheap.
constexpr int kResamplerQuality = 3;
// The whole-dB steps of Speex's gain, smoothed with a 40 ms time constant (per 10 ms block).
const double kSmoothing = 1.0 - std::exp(-10.0 / 40.0);
// Speex takes the first second or so of any signal for speech, until it has learned the noise:
// the gain only rises on blocks at least 6 dB above the noise floor, which follows the block
// power down at once and up by 0.1 dB a block.
constexpr double kSpeechAboveFloorDb = 6.0;
constexpr double kFloorRiseDb = 0.1;
// The limiter's ceiling (-1 dBFS) and how fast its gain comes back (0.5 dB a block).
constexpr float kCeiling = 29204.0f;
const float kRelease = static_cast<float>(std::pow(10.0, 0.5 / 20.0));

}  // namespace

GainController::GainController(int32_t sampleRate, int32_t channels) : _rate(sampleRate), _channels(channels) {
    if (_rate != 8000 && _rate != 16000 && _rate != 32000 && _rate != 48000) {
        throw std::invalid_argument("gain control: sample rate " + std::to_string(_rate) +
                                    " Hz is not one of 8000, 16000, 32000, 48000");
    }
    if (_channels != 1 && _channels != 2) {
        throw std::invalid_argument("gain control: " + std::to_string(_channels) + " channels, not 1 or 2");
    }
    _samples = static_cast<size_t>(_rate / 100);
    _mix.resize(_samples);
    _inner.resize(kInnerSamples);
    _innerPcm.resize(kInnerSamples);
    makeState();
}

GainController::~GainController() { releaseState(); }

void GainController::makeState() {
    _agc = speex_preprocess_state_init(static_cast<int>(kInnerSamples), kInnerRate);
    int error = RESAMPLER_ERR_SUCCESS;
    if (_rate != kInnerRate) {
        _resampler = speex_resampler_init(1, static_cast<spx_uint32_t>(_rate), kInnerRate, kResamplerQuality, &error);
    }
    if (!_agc || error != RESAMPLER_ERR_SUCCESS || (_rate != kInnerRate && !_resampler)) {
        releaseState();
        throw std::runtime_error("gain control: Speex's preprocessor could not be made");
    }
    // The gain alone: the engine's own noise suppressor runs before this stage.
    spx_int32_t value = 0;
    speex_preprocess_ctl(_agc, SPEEX_PREPROCESS_SET_DENOISE, &value);
    value = 1;
    speex_preprocess_ctl(_agc, SPEEX_PREPROCESS_SET_AGC, &value);
    float level = kSpeexLevel;
    speex_preprocess_ctl(_agc, SPEEX_PREPROCESS_SET_AGC_LEVEL, &level);
    value = kSpeexIncrementDbPerSecond;
    speex_preprocess_ctl(_agc, SPEEX_PREPROCESS_SET_AGC_INCREMENT, &value);
    value = kSpeexDecrementDbPerSecond;
    speex_preprocess_ctl(_agc, SPEEX_PREPROCESS_SET_AGC_DECREMENT, &value);
    value = kSpeexMaxGainDb;
    speex_preprocess_ctl(_agc, SPEEX_PREPROCESS_SET_AGC_MAX_GAIN, &value);
    _smoothedDb = 0;
    _floorDb = 0;
    _firstBlock = true;
    _last = 1.0f;
    _gainDb.store(0.0, std::memory_order_relaxed);
}

void GainController::releaseState() {
    if (_resampler) speex_resampler_destroy(_resampler);
    if (_agc) speex_preprocess_state_destroy(_agc);
    _resampler = nullptr;
    _agc = nullptr;
}

void GainController::reset() {
    releaseState();
    makeState();
}

void GainController::setTarget(int32_t targetDbfs) { _target = std::clamp(targetDbfs, kMinTargetDbfs, kMaxTargetDbfs); }

// Capture thread: every buffer was made by the constructor, Speex's calls allocate nothing once
// their state is made.
void GainController::process(float* const* channels, bool listen) {
    const float* mono = channels[0];
    float peak = 0.0f;
    if (_channels == 2) {
        for (size_t i = 0; i < _samples; ++i) {
            const float l = channels[0][i], r = channels[1][i];
            _mix[i] = 0.5f * (l + r);
            peak = std::max(peak, std::max(std::fabs(l), std::fabs(r)));
        }
        mono = _mix.data();
    } else {
        for (size_t i = 0; i < _samples; ++i) peak = std::max(peak, std::fabs(mono[i]));
    }
    double power = 1.0;
    for (size_t i = 0; i < _samples; ++i) power += static_cast<double>(mono[i]) * mono[i] / static_cast<double>(_samples);
    const double powerDb = 10.0 * std::log10(power);
    double wantDb = _smoothedDb;
    if (listen) {
        _floorDb = _firstBlock ? powerDb : std::min(powerDb, _floorDb + kFloorRiseDb);
        _firstBlock = false;
        wantDb = analyse(mono, powerDb);
    }
    applyGain(channels, peak, wantDb);
}

double GainController::analyse(const float* mono, double powerDb) {
    const float* inner = mono;
    if (_resampler) {
        spx_uint32_t in = static_cast<spx_uint32_t>(_samples), out = static_cast<spx_uint32_t>(kInnerSamples);
        speex_resampler_process_float(_resampler, 0, mono, &in, _inner.data(), &out);
        std::fill(_inner.begin() + out, _inner.end(), 0.0f);
        inner = _inner.data();
    }
    for (size_t i = 0; i < kInnerSamples; ++i) {
        const float v = std::nearbyint(inner[i]);
        _innerPcm[i] = static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
    }
    speex_preprocess_run(_agc, _innerPcm.data());
    spx_int32_t speexDb = 0;  // whole dB
    speex_preprocess_ctl(_agc, SPEEX_PREPROCESS_GET_AGC_GAIN, &speexDb);

    double wantDb = std::clamp(static_cast<double>(speexDb) + (_target - kReferenceDbfs), kMinGainDb, kMaxGainDb);
    if (powerDb < _floorDb + kSpeechAboveFloorDb) wantDb = std::min(wantDb, _smoothedDb);
    return wantDb;
}

void GainController::applyGain(float* const* channels, float peak, double wantDb) {
    _smoothedDb += kSmoothing * (wantDb - _smoothedDb);
    const float cap = peak > 0.0f ? kCeiling / peak : 1e9f;
    // From the last block's gain to this one's, neither above what keeps the peak under the
    // ceiling: then no sample between them passes it either.
    const float start = std::min(_last, cap);
    const float end = std::min({static_cast<float>(std::pow(10.0, _smoothedDb / 20.0)), cap, _last * kRelease});
    const float step = (end - start) / static_cast<float>(_samples);
    for (int c = 0; c < _channels; ++c) {
        float* x = channels[c];
        for (size_t i = 0; i < _samples; ++i) x[i] *= start + step * static_cast<float>(i + 1);
    }
    _last = end;
    _gainDb.store(20.0 * std::log10(end), std::memory_order_relaxed);
}

}  // namespace lx_voice
