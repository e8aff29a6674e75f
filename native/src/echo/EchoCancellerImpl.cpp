#include "echo/EchoCancellerImpl.hpp"

#include "common/Pcm.hpp"
#include "echo/AudioProcessingOptions.hpp"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace lx_echo {

namespace {

// How often WebRTC's own measures are read: every 10th block (100 ms).
constexpr int kStatsEvery = 10;

// The block choice, on powers in 16-bit scale above each signal's noise floor. Single talk:
// WebRTC took more than 25 dB out. The near end talks: beyond that, Speex takes at least 10 dB
// less out than it does in single talk, once that has reached 20 dB (before, Speex's figure says
// nothing), and the microphone is no quieter against the far end than in single talk. Without that last test a changed room,
// which Speex's filter must learn again, would look like double talk and let the echo through.
constexpr double kSingleTalkRatio = 3.1622776601683795e-3;  // -25 dB
constexpr double kSpeexTrustedDb = 20.0;
constexpr double kNearTalkMarginDb = 10.0;
constexpr double kQuietPower = 1e3;  // about -60 dBFS: too quiet to learn from
// A noise floor is the least block power of the last 1.5 s; the noise's mean lies above that.
constexpr double kFloorBias = 1.5;
// The far end's power is held at its peaks and decays by 0.25 dB a block (7.5 dB over 300 ms):
// the echo of a syllable lasts as long as the room rings.
const double kEnvelopeDecay = std::pow(10.0, -0.025);
// With the reference aligned (see setReferenceAligned): the microphone must be this much louder
// against the far end than in single talk, and the near end's signs must hold this many blocks.
constexpr double kAlignedLouderDb = 2.0;
constexpr int kAlignedNearBlocks = 2;
constexpr int kAlignedHangBlocks = 20;
constexpr double kAlignedHangLouder = 10.0;  // 10 dB

// How many samples WebRTC's output lags its input, by rate (measured: the best-fitting lag of a
// near end passed through it).
size_t webrtcLag(int32_t rate) {
    switch (rate) {
        case 8000:
        case 16000: return 112;
        case 32000: return 228;
        default: return 382;
    }
}

double meanPower(const float* x, size_t n) {
    double s = 0;
    for (size_t i = 0; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
    return s / static_cast<double>(n);
}

}  // namespace

std::shared_ptr<EchoCanceller> EchoCanceller::create(int32_t sampleRate, int32_t channels) {
    return std::make_shared<EchoCancellerImpl>(sampleRate, channels);
}

void EchoCancellerImpl::NoiseFloor::add(double power) {
    _current = std::min(_current, power);
    if (++_blocks < kBlocksPerPart) return;
    _parts[_next] = _current;
    _next = (_next + 1) % kParts;
    _filled = std::min(_filled + 1, kParts);
    _current = std::numeric_limits<double>::max();
    _blocks = 0;
    _floor = *std::min_element(_parts.begin(), _parts.begin() + static_cast<std::ptrdiff_t>(_filled));
}

void EchoCancellerImpl::DelayLine::reset(size_t channels, size_t block, size_t delay) {
    _block = block;
    _length = block + delay;
    _data.assign(channels * _length, 0.0f);
}

float* EchoCancellerImpl::DelayLine::advance(size_t channel) {
    float* line = _data.data() + channel * _length;
    std::memmove(line, line + _block, (_length - _block) * sizeof(float));
    return line + (_length - _block);
}

const float* EchoCancellerImpl::DelayLine::delayed(size_t channel) const { return _data.data() + channel * _length; }

EchoCancellerImpl::EchoCancellerImpl(int32_t sampleRate, int32_t channelCount)
    : _rate(sampleRate), _channels(channelCount) {
    if (_rate != 8000 && _rate != 16000 && _rate != 32000 && _rate != 48000) {
        throw std::invalid_argument("echo canceller: sample rate " + std::to_string(_rate) +
                                    " Hz is not one of 8000, 16000, 32000, 48000");
    }
    if (_channels != 1 && _channels != 2) {
        throw std::invalid_argument("echo canceller: " + std::to_string(_channels) + " channels, not 1 or 2");
    }
    const size_t ch = static_cast<size_t>(_channels);
    _samples = static_cast<size_t>(_rate / 100);
    _planar.resize(_samples * ch);
    _processed.resize(_planar.size());
    _pcm.resize(_planar.size());
    _speexOut.resize(_planar.size());
    _captureIn.resize(_planar.size());
    _captureOut.resize(_planar.size());
    _renderMix.resize(_samples);
    for (size_t c = 0; c < ch; ++c) {
        _planarPtrs.push_back(_planar.data() + _samples * c);
        _processedPtrs.push_back(_processed.data() + _samples * c);
        _speex.push_back(std::make_unique<SpeexPath>(_rate));
    }
    const size_t webrtc = webrtcLag(_rate), speex = _speex.front()->lag();
    _lag = std::max(webrtc, speex);
    _webrtcLine.reset(ch, _samples, _lag - webrtc);
    _speexLine.reset(ch, _samples, _lag - speex);
    _micLine.reset(ch, _samples, _lag);

    _apm.reset(createAudioProcessing());
    if (!_apm) throw std::runtime_error("echo canceller: the audio processing module could not be made");
    // Made for the stream's format now: the module would otherwise set itself up, and allocate,
    // on the first blocks, on the audio thread.
    const webrtc::StreamConfig stream(_rate, ch);
    const webrtc::ProcessingConfig formats = {{stream, stream, stream, stream}};
    auto* ec = _apm->echo_cancellation();
    if (_apm->Initialize(formats) != 0 || _apm->high_pass_filter()->Enable(true) != 0 ||
        ec->enable_drift_compensation(false) != 0 || ec->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression) != 0 ||
        ec->enable_metrics(true) != 0 || ec->enable_delay_logging(true) != 0 || ec->Enable(true) != 0) {
        throw std::runtime_error("echo canceller: the echo canceller could not be set up");
    }
}

EchoCancellerImpl::~EchoCancellerImpl() = default;

void EchoCancellerImpl::setReferenceAligned(int delayMs) {
    _aligned = true;
    _streamDelayMs = delayMs;
    setDelayAgnostic(_apm.get(), false);
    // On a steady path the linear filter takes the echo deep; the suppressor need only be mild,
    // and takes less of a near end that talks over the far end.
    _apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kLowSuppression);
}

int32_t EchoCancellerImpl::getFrameBytes() { return static_cast<int32_t>(_planar.size() * 2); }

void EchoCancellerImpl::checkSize(const char* side, size_t size) const {
    const size_t want = _planar.size() * 2;
    if (size != want) {
        throw std::invalid_argument(std::string("echo canceller: ") + side + " block of " + std::to_string(size) +
                                    " bytes, expected " + std::to_string(want) + " (10 ms at " +
                                    std::to_string(_rate) + " Hz, " + std::to_string(_channels) +
                                    (_channels == 1 ? " channel" : " channels") + ", 16-bit)");
    }
}

// Both forms: floats for WebRTC, 16-bit samples for Speex, channel after channel.
void EchoCancellerImpl::toPlanar(const int16_t* block) {
    const size_t ch = static_cast<size_t>(_channels);
    for (size_t i = 0; i < _samples; ++i) {
        for (size_t c = 0; c < ch; ++c) {
            const int16_t v = block[i * ch + c];
            _pcm[c * _samples + i] = v;
            _planar[c * _samples + i] = static_cast<float>(v) * (1.0f / 32768.0f);
        }
    }
}

void EchoCancellerImpl::analyzeRender(const uint8_t* frame, size_t size) {
    checkSize("render", size);
    // Render thread: only the ring is touched here.
    if (!_renderRing.try_emplace(frame, size)) _renderDropped.fetch_add(1, std::memory_order_relaxed);
}

void EchoCancellerImpl::renderBlock(const int16_t* block) {
    toPlanar(block);
    const webrtc::StreamConfig stream(_rate, static_cast<size_t>(_channels));
    if (const int e = _apm->ProcessReverseStream(_planarPtrs.data(), stream, stream, _processedPtrs.data()); e != 0)
        throw std::runtime_error("echo canceller: the render block was refused (error " + std::to_string(e) + ")");
    // Speex's filters take the speakers' mix: a call plays the same far end on both.
    const size_t ch = static_cast<size_t>(_channels);
    for (size_t i = 0; i < _samples; ++i) {
        int sum = 0;
        for (size_t c = 0; c < ch; ++c) sum += _pcm[c * _samples + i];
        _renderMix[i] = static_cast<int16_t>(sum / static_cast<int>(ch));
    }
    for (auto& speex : _speex) speex->render(_renderMix.data());
    double p = 1.0;
    for (size_t i = 0; i < _samples; ++i) p += static_cast<double>(_renderMix[i]) * _renderMix[i];
    p /= static_cast<double>(_samples);
    _farEnvelope = std::max(p, _farEnvelope * kEnvelopeDecay);
}

void EchoCancellerImpl::setFarEndWithheld(bool withheld) {
    // Back from a changed room, Speex's depth is learnt afresh before its shortfall counts as a
    // near end: its slow filter learnt a little of the changed room before the far end was
    // withheld, and can come back shallower than it was, which would read as a near end talking.
    if (_farEndWithheld && !withheld) {
        _speexErleDb = 0;
        _nearRun = _hang = 0;
    }
    _farEndWithheld = withheld;
}

void EchoCancellerImpl::analyzeRender(const std::vector<uint8_t>& frame) { analyzeRender(frame.data(), frame.size()); }

void EchoCancellerImpl::processCaptureInto(const uint8_t* frame, size_t size, uint8_t* out) {
    checkSize("capture", size);
    for (RenderSlot* slot; (slot = _renderRing.peek()) != nullptr; _renderRing.pop()) renderBlock(slot->pcm.data());
    std::memcpy(_captureIn.data(), frame, size);  // 16-bit samples in the platform's byte order
    captureBlock(_captureIn.data(), _captureOut.data());
    std::memcpy(out, _captureOut.data(), size);
}

// Capture thread: every buffer was made by the constructor.
void EchoCancellerImpl::captureBlock(const int16_t* block, int16_t* out) {
    toPlanar(block);
    const webrtc::StreamConfig stream(_rate, static_cast<size_t>(_channels));
    // The delay-agnostic mode finds the delay itself (this value only has to be set), unless the
    // caller holds it (setReferenceAligned).
    _apm->set_stream_delay_ms(_streamDelayMs);
    if (const int e = _apm->ProcessStream(_planarPtrs.data(), stream, stream, _processedPtrs.data()); e != 0)
        throw std::runtime_error("echo canceller: the capture block was refused (error " + std::to_string(e) + ")");
    for (size_t c = 0; c < static_cast<size_t>(_channels); ++c) {
        int16_t* speexOut = _speexOut.data() + c * _samples;
        _speex[c]->capture(_pcm.data() + c * _samples, speexOut);
        float* w = _webrtcLine.advance(c);
        float* s = _speexLine.advance(c);
        float* m = _micLine.advance(c);
        for (size_t i = 0; i < _samples; ++i) {
            w[i] = _processed[c * _samples + i] * 32768.0f;
            s[i] = speexOut[i];
            m[i] = _pcm[c * _samples + i];
        }
    }
    choose(out);
    if (++_framesSinceStats >= kStatsEvery) {
        _framesSinceStats = 0;
        updateStats();
    }
}

void EchoCancellerImpl::choose(int16_t* out) {
    const size_t ch = static_cast<size_t>(_channels);
    double pm = 1.0, pw = 1.0, ps = 1.0;
    for (size_t c = 0; c < ch; ++c) {
        pm += meanPower(_micLine.delayed(c), _samples);
        pw += meanPower(_webrtcLine.delayed(c), _samples);
        ps += meanPower(_speexLine.delayed(c), _samples);
    }
    // What each signal carries above its noise floor: the noise is in the microphone and in both
    // outputs, and would cap every reduction measured on plain powers.
    _floorMic.add(pm);
    _floorWebrtc.add(pw);
    _floorSpeex.add(ps);
    const double xm = std::max(pm - kFloorBias * _floorMic.floor(), 1.0);
    const double xw = std::max(pw - kFloorBias * _floorWebrtc.floor(), 1.0);
    const double xs = std::max(ps - kFloorBias * _floorSpeex.floor(), 1.0);
    const bool singleTalk = xw < xm * kSingleTalkRatio;
    const double speexDb = 10.0 * std::log10(xm / xs);
    const double erlDb = 10.0 * std::log10(xm / (_farEnvelope * static_cast<double>(ch) + 1.0));
    // With the far end withheld, an echo with no reference would read as a near end talking: what
    // was learnt of the path and of the near end holds until the reference comes back.
    bool nearTalks = false;
    if (!_farEndWithheld && singleTalk && xm > kQuietPower * static_cast<double>(ch)) {
        _erlDb = _erlKnown ? _erlDb + 0.05 * (erlDb - _erlDb) : erlDb;
        _erlKnown = true;
        // Up fast, down slowly: a near end that slips into a single-talk block must not drag it.
        const double a = speexDb > _speexErleDb ? 0.1 : 0.01;
        _speexErleDb += a * (speexDb - _speexErleDb);
    }
    if (_farEndWithheld) {
        // (nothing is judged)
    } else if (!_aligned) {
        const bool louder = !_erlKnown || erlDb > _erlDb;
        nearTalks = !singleTalk && louder && _speexErleDb > kSpeexTrustedDb && speexDb < _speexErleDb - kNearTalkMarginDb;
    } else {
        // WebRTC's suppressor, converged deep on a steady path, takes most of a talking near end for
        // echo too: its depth says nothing then, and Speex's shortfall alone (against its learned
        // depth, with a microphone louder than the echo would make it) tells the near end apart.
        const bool louder = !_erlKnown || erlDb > _erlDb + kAlignedLouderDb;
        const bool signs = louder && _speexErleDb > kSpeexTrustedDb && speexDb < _speexErleDb - kNearTalkMarginDb;
        _nearRun = signs ? _nearRun + 1 : 0;
        // Speech pauses between syllables: the near end is taken to go on talking a while, unless
        // Speex's output is then much louder than WebRTC's (a near end would be in both: that is
        // echo Speex has not taken out).
        if (_nearRun >= kAlignedNearBlocks) _hang = kAlignedHangBlocks;
        else if (_hang > 0) --_hang;
        nearTalks = _nearRun >= kAlignedNearBlocks || (_hang > 0 && xs < xw * kAlignedHangLouder);
    }
    const bool useSpeex = !_farEndWithheld && (nearTalks || ps < pw);
    _farEndAlone = !_farEndWithheld && !nearTalks && _farEnvelope > kQuietPower * static_cast<double>(ch);
    const bool fade = useSpeex != _choseSpeex;
    _choseSpeex = useSpeex;
    for (size_t c = 0; c < ch; ++c) {
        const float* to = useSpeex ? _speexLine.delayed(c) : _webrtcLine.delayed(c);
        const float* from = useSpeex ? _webrtcLine.delayed(c) : _speexLine.delayed(c);
        for (size_t i = 0; i < _samples; ++i) {
            float v = to[i];
            if (fade) {
                const float a = static_cast<float>(i) / static_cast<float>(_samples);
                v = a * to[i] + (1.0f - a) * from[i];
            }
            out[i * ch + c] = lx_common::clampToPcm(v);
        }
    }
}

std::vector<uint8_t> EchoCancellerImpl::processCapture(const std::vector<uint8_t>& frame) {
    std::vector<uint8_t> out(frame.size());
    processCaptureInto(frame.data(), frame.size(), out.data());
    return out;
}

void EchoCancellerImpl::updateStats() {
    webrtc::EchoCancellation::Metrics m;
    if (_apm->echo_cancellation()->GetMetrics(&m) == 0) {
        // -100 is the module's "not measured yet".
        const int v = m.echo_return_loss_enhancement.instant;
        _erle.store(v > -100 ? static_cast<double>(v) : 0.0, std::memory_order_relaxed);
    }
    int median = 0, deviation = 0;
    float poor = 0;
    if (_apm->echo_cancellation()->GetDelayMetrics(&median, &deviation, &poor) == 0 && median >= 0)
        _delay.store(median, std::memory_order_relaxed);
}

EchoStats EchoCancellerImpl::getStats() {
    return EchoStats{_erle.load(std::memory_order_relaxed), _delay.load(std::memory_order_relaxed)};
}

}  // namespace lx_echo
