#include "voice/VoiceProcessorImpl.hpp"

#include "common/Pcm.hpp"
#include "echo/EchoCancellerImpl.hpp"
#include "platform/rtaudio6/RtAudio6.hpp"
#include "voice/GainController.hpp"

#include <renamenoise.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace lx_voice {

namespace {

constexpr int32_t kWideRate = 48000;  // the noise suppressor's
constexpr int kResamplerQuality = 3;  // the echo's reference needs no more (Speex's own path uses 3 too)
constexpr int kMinTargetDbfs = -35, kMaxTargetDbfs = -10;
constexpr int kCancellerReachMs = 60;  // an echo held up to this far behind its reference

int64_t framesToNs(long frames, int32_t rate) noexcept {
    return static_cast<int64_t>(frames) * 1'000'000'000 / rate;
}

// The stream's latency for this callback: the back end's figure, or the one at open.
long latencyFrames(long atOpen) noexcept {
    long frames = 0;
    return rtaudio6::callbackLatency(&frames) ? frames : atOpen;
}

SpeexResamplerState* makeResampler(int32_t channels, int32_t from, int32_t to) {
    int error = 0;
    SpeexResamplerState* r = speex_resampler_init(static_cast<spx_uint32_t>(channels), static_cast<spx_uint32_t>(from),
                                                  static_cast<spx_uint32_t>(to), kResamplerQuality, &error);
    if (!r || error != RESAMPLER_ERR_SUCCESS)
        throw std::invalid_argument("voice processor: no resampler from " + std::to_string(from) + " to " +
                                    std::to_string(to) + " Hz");
    return r;
}

std::string describe(const StreamFormat& f) {
    return std::to_string(f.rate) + " Hz, " + std::to_string(f.channels) + (f.channels == 1 ? " channel" : " channels");
}

}  // namespace

std::shared_ptr<VoiceProcessor> VoiceProcessor::create(int32_t sampleRate, int32_t channels) {
    return std::make_shared<VoiceProcessorImpl>(sampleRate, channels);
}

// --- the processor -----------------------------------------------------------------------------

int64_t VoiceProcessorImpl::steadyNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {
// The checks come first, in the member list: the members after them are sized by the format.
int32_t checkedRate(int32_t rate) {
    if (rate != 16000 && rate != 48000)
        throw std::invalid_argument("voice processor: sample rate " + std::to_string(rate) + " Hz is not 16000 or 48000");
    return rate;
}
int32_t checkedChannels(int32_t channels) {
    if (channels != 1 && channels != 2)
        throw std::invalid_argument("voice processor: " + std::to_string(channels) + " channels, not 1 or 2");
    return channels;
}
}  // namespace

VoiceProcessorImpl::VoiceProcessorImpl(int32_t sampleRate, int32_t channels, Clock clock)
    : _rate(checkedRate(sampleRate)),
      _channels(checkedChannels(channels)),
      _block(static_cast<size_t>(sampleRate / 100)),
      _clock(clock ? clock : steadyNs),
      _ring(64),
      _aligner(sampleRate, static_cast<size_t>(channels), static_cast<size_t>(sampleRate / 1000 * kHistoryMs)),
      _reference(static_cast<size_t>(sampleRate / 100 * channels)) {
    const size_t ch = static_cast<size_t>(_channels);
    _canceller = std::make_unique<lx_echo::EchoCancellerImpl>(_rate, _channels);
    _canceller->setReferenceAligned(RenderAligner::kTargetDelayMs);
    _gainControl = std::make_unique<GainController>(_rate, _channels);
    _gainControl->setTarget(_gainTarget.load());
    _appliedTarget = _gainTarget.load();
    _cancelled.resize(_block * ch);
    _held.resize(RenderAligner::kMaxCaptureDelay * _block * ch);
    _planar.resize(_block * ch);
    for (size_t c = 0; c < ch; ++c) _planarPtrs.push_back(_planar.data() + c * _block);
    const size_t wide = static_cast<size_t>(kWideRate / 100);
    _wide.resize(wide);
    _wideOut.resize(wide);
    _denoisers.resize(ch);
    _warmUp = renamenoise_create(nullptr);
    if (!_warmUp) throw std::runtime_error("voice processor: the noise suppressor could not be made");
    try {
        for (Denoiser& d : _denoisers) {
            d.state = renamenoise_create(nullptr);
            if (!d.state) throw std::runtime_error("voice processor: the noise suppressor could not be made");
            if (_rate != kWideRate) {
                d.up = makeResampler(1, _rate, kWideRate);
                d.down = makeResampler(1, kWideRate, _rate);
            }
        }
    } catch (...) {
        for (Denoiser& d : _denoisers) {
            if (d.state) renamenoise_destroy(d.state);
            if (d.up) speex_resampler_destroy(d.up);
            if (d.down) speex_resampler_destroy(d.down);
        }
        renamenoise_destroy(_warmUp);
        throw;
    }
}

// Capture thread, its first callback, which may allocate (it attaches to the JVM too).
void VoiceProcessorImpl::warmUp() noexcept {
    std::fill(_wide.begin(), _wide.end(), 0.0f);
    renamenoise_process_frame(_warmUp, _wideOut.data(), _wide.data());
}

VoiceProcessorImpl::~VoiceProcessorImpl() {
    renamenoise_destroy(_warmUp);
    for (Denoiser& d : _denoisers) {
        renamenoise_destroy(d.state);
        if (d.up) speex_resampler_destroy(d.up);
        if (d.down) speex_resampler_destroy(d.down);
    }
}

void VoiceProcessorImpl::setEchoCancellation(bool enabled) { _echo.store(enabled, std::memory_order_relaxed); }

void VoiceProcessorImpl::setNoiseSuppression(bool enabled) { _noise.store(enabled, std::memory_order_relaxed); }

void VoiceProcessorImpl::setGainControl(bool enabled, int32_t targetLevelDbfs) {
    if (targetLevelDbfs < kMinTargetDbfs || targetLevelDbfs > kMaxTargetDbfs)
        throw std::invalid_argument("voice processor: a target level of " + std::to_string(targetLevelDbfs) +
                                    " dBFS is not within " + std::to_string(kMinTargetDbfs) + " and " +
                                    std::to_string(kMaxTargetDbfs));
    _gainTarget.store(targetLevelDbfs, std::memory_order_relaxed);
    _gain.store(enabled, std::memory_order_relaxed);
}

VoiceStats VoiceProcessorImpl::getStats() {
    VoiceStats s;
    const lx_echo::EchoStats echo = _canceller->getStats();
    s.echoReturnLossEnhancementDb = _reductionDb.load(std::memory_order_relaxed);
    // The echo's delay behind the reference as the aligner found it (the reference is the
    // playback at the time of the capture), else as the canceller estimates it.
    const int32_t found = _echoDelayMs.load(std::memory_order_relaxed);
    s.echoDelayMs = found >= 0 ? found : std::max(echo.delayMs, 0);
    s.streamDelayMs = _playbackDelayMs.load(std::memory_order_relaxed) + _captureDelayMs.load(std::memory_order_relaxed);
    s.gainDb = _gain.load(std::memory_order_relaxed) ? _gainControl->gainDb() : 0.0;
    s.captureBlocks = _captureBlocks.load(std::memory_order_relaxed);
    s.renderBlocks = _renderBlocks.load(std::memory_order_relaxed);
    s.renderBlocksDropped = _renderDropped.load(std::memory_order_relaxed);
    return s;
}

bool VoiceProcessorImpl::active() const noexcept {
    if (_closed.load(std::memory_order_acquire)) return false;
    return _echo.load(std::memory_order_relaxed) || _noise.load(std::memory_order_relaxed) ||
           _gain.load(std::memory_order_relaxed);
}

bool VoiceProcessorImpl::echoOn() const noexcept {
    return _echo.load(std::memory_order_relaxed) && !_closed.load(std::memory_order_acquire);
}

std::unique_ptr<RenderTap> VoiceProcessorImpl::attachRender(const StreamFormat& format, long latencyAtOpen) {
    bool expected = false;
    if (!_renderAttached.compare_exchange_strong(expected, true))
        throw std::logic_error("voice processor: a playback stream is attached already (one per processor)");
    try {
        return std::make_unique<RenderTap>(shared_from_this(), format, latencyAtOpen);
    } catch (...) {
        _renderAttached.store(false);
        throw;
    }
}

std::unique_ptr<CaptureTap> VoiceProcessorImpl::attachCapture(const StreamFormat& format, unsigned int frames,
                                                              long latencyAtOpen) {
    if (format.rate != _rate || format.channels != _channels)
        throw std::invalid_argument("voice processor: capture at " + describe(format) + "; the processor takes " +
                                    describe(StreamFormat{_rate, _channels, format.format}));
    bool expected = false;
    if (!_captureAttached.compare_exchange_strong(expected, true))
        throw std::logic_error("voice processor: a capture stream is attached already (one per processor)");
    try {
        return std::make_unique<CaptureTap>(shared_from_this(), format, frames, latencyAtOpen);
    } catch (...) {
        _captureAttached.store(false);
        throw;
    }
}

// Render thread: only the ring is touched.
void VoiceProcessorImpl::pushRender(const int16_t* block, int64_t playNs) noexcept {
    if (!_ring.try_emplace(playNs, block, _block * static_cast<size_t>(_channels)))
        _renderDropped.fetch_add(1, std::memory_order_relaxed);
}

// Capture thread: no lock (the canceller's module locks only its own mutexes, which no other thread
// takes), no allocation, no blocking.
void VoiceProcessorImpl::processBlock(int16_t* block, int64_t capturedNs) noexcept {
    const bool echo = _echo.load(std::memory_order_relaxed);
    const bool noise = _noise.load(std::memory_order_relaxed);
    const bool gain = _gain.load(std::memory_order_relaxed);
    const size_t n = _block * static_cast<size_t>(_channels);
    // Every playback block that has come goes to the history; the reference is read from it in
    // lockstep with the capture.
    for (RenderBlock* r; (r = _ring.peek()) != nullptr; _ring.pop()) _aligner.addRender(r->pcm.data(), r->playNs);
    // The capture held back as the aligner asks (an echo that comes as early as its playback):
    // the block processed now is the oldest held one, and this one waits. Starting to hold a block
    // gives silence once. Without the canceller nothing is held: the block goes as it came.
    int64_t micNs = capturedNs;
    const size_t wanted = echo ? static_cast<size_t>(_aligner.captureDelayBlocks()) : 0;
    if (wanted > 0) {
        if (_heldBlocks < wanted) {
            std::copy(block, block + static_cast<std::ptrdiff_t>(n), _held.begin() + static_cast<std::ptrdiff_t>(_heldBlocks * n));
            _heldNs[_heldBlocks++] = capturedNs;
            std::fill(block, block + static_cast<std::ptrdiff_t>(n), int16_t{0});
            _captureBlocks.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // Oldest out, this one in, through the scratch block.
        std::copy(_held.begin(), _held.begin() + static_cast<std::ptrdiff_t>(n), _cancelled.begin());
        micNs = _heldNs[0];
        for (size_t k = 1; k < _heldBlocks; ++k) {
            std::copy(_held.begin() + static_cast<std::ptrdiff_t>(k * n), _held.begin() + static_cast<std::ptrdiff_t>((k + 1) * n),
                      _held.begin() + static_cast<std::ptrdiff_t>((k - 1) * n));
            _heldNs[k - 1] = _heldNs[k];
        }
        std::copy(block, block + static_cast<std::ptrdiff_t>(n), _held.begin() + static_cast<std::ptrdiff_t>((_heldBlocks - 1) * n));
        _heldNs[_heldBlocks - 1] = capturedNs;
        std::copy(_cancelled.begin(), _cancelled.begin() + static_cast<std::ptrdiff_t>(n), block);
    }
    try {
        if (echo) {
            if (_aligner.reference(micNs, block, _reference.data())) _renderBlocks.fetch_add(1, std::memory_order_relaxed);
            if (_aligner.echoFound()) {
                _echoDelayMs.store(_aligner.echoDelayFrames() * 1000 / _rate, std::memory_order_relaxed);
                // The canceller was made for an echo kTargetDelayMs behind its reference, and its
                // filter reaches well past that: an echo held within kCancellerReachMs needs no word
                // (a few milliseconds' change would send the filter back to learning what it has).
                const int held = _aligner.referenceDelayFrames() * 1000 / _rate;
                _canceller->setStreamDelayMs(held >= RenderAligner::kLeastHeldMs && held <= kCancellerReachMs
                                                 ? RenderAligner::kTargetDelayMs
                                                 : held);
            }
            // The room changed and the aligner is about to bring the echo back where it was held:
            // the cancellers hear no far end meanwhile, so that they keep the room they learnt.
            const bool away = _aligner.echoAway();
            if (away) std::fill(_reference.begin(), _reference.end(), int16_t{0});
            _canceller->setFarEndWithheld(away);
            _canceller->renderBlock(_reference.data());
            _canceller->captureBlock(block, _cancelled.data());
            measureReduction(block, _cancelled.data(), n);
            std::copy(_cancelled.begin(), _cancelled.begin() + static_cast<std::ptrdiff_t>(n), block);
        }
    } catch (...) {
        // The module refused a block (it cannot with the formats set up here): this one goes as it came.
    }
    if (noise || gain) {
        const size_t ch = static_cast<size_t>(_channels);
        for (size_t i = 0; i < _block; ++i)
            for (size_t c = 0; c < ch; ++c) _planar[c * _block + i] = static_cast<float>(block[i * ch + c]);
        if (noise) denoise();
        if (gain) {
            const int32_t target = _gainTarget.load(std::memory_order_relaxed);
            if (target != _appliedTarget) {
                _gainControl->setTarget(target);
                _appliedTarget = target;
            }
            // While the far end talks alone the capture is the echo's residue: the gain holds.
            // So does it while the canceller is kept from the far end (the echo passes meanwhile).
            _gainControl->process(_planarPtrs.data(), !(echo && (_canceller->farEndAlone() || _aligner.echoAway())));
        }
        for (size_t i = 0; i < _block; ++i)
            for (size_t c = 0; c < ch; ++c) block[i * ch + c] = lx_common::clampToPcm(_planar[c * _block + i]);
    }
    _captureBlocks.fetch_add(1, std::memory_order_relaxed);
}

// The echo's reduction as the call hears it: the microphone's power against the canceller's
// output, over blocks where the far end talks alone, a second's worth at a time.
void VoiceProcessorImpl::measureReduction(const int16_t* mic, const int16_t* out, size_t n) noexcept {
    if (!_canceller->farEndAlone()) return;
    for (size_t i = 0; i < n; ++i) {
        _micPower += static_cast<double>(mic[i]) * mic[i];
        _outPower += static_cast<double>(out[i]) * out[i];
    }
    if (++_reductionBlocks < kReductionBlocks) return;
    _reductionDb.store(10.0 * std::log10((_micPower + 1.0) / (_outPower + 1.0)), std::memory_order_relaxed);
    _micPower = _outPower = 0;
    _reductionBlocks = 0;
}

// The suppressor takes 10 ms at 48 kHz; other rates go there and back.
void VoiceProcessorImpl::denoise() noexcept {
    for (size_t c = 0; c < _denoisers.size(); ++c) {
        Denoiser& d = _denoisers[c];
        float* x = _planarPtrs[c];
        if (!d.up) {
            renamenoise_process_frame(d.state, x, x);
            continue;
        }
        spx_uint32_t in = static_cast<spx_uint32_t>(_block), out = static_cast<spx_uint32_t>(_wide.size());
        speex_resampler_process_float(d.up, 0, x, &in, _wide.data(), &out);
        std::fill(_wide.begin() + out, _wide.end(), 0.0f);
        renamenoise_process_frame(d.state, _wideOut.data(), _wide.data());
        in = static_cast<spx_uint32_t>(_wideOut.size());
        out = static_cast<spx_uint32_t>(_block);
        speex_resampler_process_float(d.down, 0, _wideOut.data(), &in, x, &out);
        std::fill(x + out, x + _block, 0.0f);
    }
}

// --- the playback side -------------------------------------------------------------------------

RenderTap::RenderTap(std::shared_ptr<VoiceProcessorImpl> processor, const StreamFormat& format, long latencyAtOpen)
    : _processor(std::move(processor)),
      _format(format),
      _latencyAtOpen(latencyAtOpen),
      _block(static_cast<size_t>(_processor->rate() / 100)),
      _channels(static_cast<size_t>(_processor->channels())),
      _gaps(_processor->_renderGaps) {
    if (_format.rate <= 0 || _format.channels <= 0)
        throw std::invalid_argument("voice processor: playback at " + describe(_format));
    if (_format.rate != _processor->rate()) {
        _resampler = makeResampler(_processor->channels(), _format.rate, _processor->rate());
        _resamplerDelay = static_cast<size_t>(speex_resampler_get_output_latency(_resampler));
    }
    const size_t outFrames = kChunkFrames * static_cast<size_t>(_processor->rate()) / static_cast<size_t>(_format.rate) + 16;
    _pcm.resize(kChunkFrames * static_cast<size_t>(_format.channels));
    _mixed.resize(kChunkFrames * _channels);
    _resampled.resize(outFrames * _channels);
    // Room for a gap (kMaxGapNs of silence) on top of a chunk.
    _fifo.resize((outFrames + _block + static_cast<size_t>(kMaxGapNs * _processor->rate() / 1'000'000'000)) * _channels);
}

RenderTap::~RenderTap() {
    if (_resampler) speex_resampler_destroy(_resampler);
    _processor->_renderAttached.store(false, std::memory_order_release);
}

// Output callback thread: no lock, no allocation, no blocking.
void RenderTap::played(const void* block, unsigned int frames) noexcept {
    if (!_processor->echoOn()) {
        _fifoFrames = 0;
        _expectedNs = 0;
        return;
    }
    const int32_t rate = _processor->rate();
    const long latency = latencyFrames(_latencyAtOpen);
    _processor->_playbackDelayMs.store(static_cast<int32_t>(latency * 1000 / _format.rate), std::memory_order_relaxed);
    // When this block's first frame is played, and so the first frame that waits in the FIFO.
    const int64_t firstNs = _processor->now() + framesToNs(latency, _format.rate);
    // Played later than the last block's end: the device went without (a server's underrun plays
    // silence the stream never gave). That silence goes into the reference too, or everything
    // after it would be read that much early.
    if (_expectedNs != 0 && firstNs - _expectedNs > kGapNs && firstNs - _expectedNs < 10 * kMaxGapNs) {
        size_t gap = static_cast<size_t>((firstNs - _expectedNs) * rate / 1'000'000'000);
        gap = std::min(gap, static_cast<size_t>(kMaxGapNs * rate / 1'000'000'000));
        std::fill(_fifo.begin() + static_cast<std::ptrdiff_t>(_fifoFrames * _channels),
                  _fifo.begin() + static_cast<std::ptrdiff_t>((_fifoFrames + gap) * _channels), int16_t{0});
        _fifoFrames += gap;
        _gaps.fetch_add(1, std::memory_order_relaxed);
    }
    _expectedNs = firstNs + framesToNs(static_cast<long>(frames), _format.rate);
    int64_t headNs = firstNs - framesToNs(static_cast<long>(_fifoFrames + _resamplerDelay), rate);
    const size_t inChannels = static_cast<size_t>(_format.channels);
    const size_t sampleBytes = bytesPerSample(_format.format);
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (size_t done = 0; done < frames;) {
        const size_t n = std::min<size_t>(kChunkFrames, frames - done);
        toPcm16(_format.format, bytes + done * inChannels * sampleBytes, n * inChannels, _pcm.data());
        // The processor's channels: the mean of the stream's for mono; otherwise its first two (or
        // its one, twice).
        for (size_t i = 0; i < n; ++i) {
            const int16_t* frame = _pcm.data() + i * inChannels;
            if (_channels == 1) {
                float sum = 0;
                for (size_t c = 0; c < inChannels; ++c) sum += frame[c];
                _mixed[i] = sum / static_cast<float>(inChannels);
            } else {
                _mixed[2 * i] = frame[0];
                _mixed[2 * i + 1] = frame[inChannels > 1 ? 1 : 0];
            }
        }
        const float* out = _mixed.data();
        size_t outFrames = n;
        if (_resampler) {
            spx_uint32_t in = static_cast<spx_uint32_t>(n), got = static_cast<spx_uint32_t>(_resampled.size() / _channels);
            speex_resampler_process_interleaved_float(_resampler, _mixed.data(), &in, _resampled.data(), &got);
            out = _resampled.data();
            outFrames = got;
        }
        for (size_t i = 0; i < outFrames * _channels; ++i) _fifo[_fifoFrames * _channels + i] = lx_common::clampToPcm(out[i]);
        _fifoFrames += outFrames;
        done += n;
        emit(headNs);
        headNs = firstNs + framesToNs(static_cast<long>(done), _format.rate) -
                 framesToNs(static_cast<long>(_fifoFrames + _resamplerDelay), rate);
    }
}

// Every whole block in the FIFO goes to the ring; the rest waits for the next chunk.
void RenderTap::emit(int64_t headNs) noexcept {
    const int64_t blockNs = 10'000'000;
    size_t at = 0;
    for (; _fifoFrames - at >= _block; at += _block, headNs += blockNs)
        _processor->pushRender(_fifo.data() + at * _channels, headNs);
    if (at == 0) return;
    std::copy(_fifo.begin() + static_cast<std::ptrdiff_t>(at * _channels),
              _fifo.begin() + static_cast<std::ptrdiff_t>(_fifoFrames * _channels), _fifo.begin());
    _fifoFrames -= at;
}

// --- the capture side --------------------------------------------------------------------------

CaptureTap::CaptureTap(std::shared_ptr<VoiceProcessorImpl> processor, const StreamFormat& format, unsigned int frames,
                       long latencyAtOpen)
    : _processor(std::move(processor)),
      _format(format),
      _latencyAtOpen(latencyAtOpen),
      _block(static_cast<size_t>(format.rate / 100)),
      _capacity(0) {
    reserve(frames);
}

void CaptureTap::reserve(unsigned int frames) {
    _capacity = std::max<size_t>({_capacity, frames, 1});
    const size_t ch = static_cast<size_t>(_format.channels);
    _in.resize((_capacity + _block) * ch);
    _out.resize((_capacity + 2 * _block) * ch);
    _result.resize(_capacity * ch * bytesPerSample(_format.format));
}

CaptureTap::~CaptureTap() { _processor->_captureAttached.store(false, std::memory_order_release); }

// Capture callback thread: no lock, no allocation, no blocking.
const void* CaptureTap::process(const void* block, unsigned int frames) noexcept {
    if (!_warm) {
        _processor->warmUp();
        _warm = true;
    }
    if (!block || frames > _capacity || !_processor->active()) {
        _running = false;
        return block;
    }
    const size_t ch = static_cast<size_t>(_format.channels);
    if (!_running) {  // afresh: the output starts with the lag it keeps
        _pad = frames % _block == 0 ? 0 : _block;
        _inFrames = 0;
        std::fill(_out.begin(), _out.begin() + static_cast<std::ptrdiff_t>(_pad * ch), int16_t{0});
        _outFrames = _pad;
        _running = true;
    }
    const long latency = latencyFrames(_latencyAtOpen);
    _processor->_captureDelayMs.store(static_cast<int32_t>(latency * 1000 / _format.rate), std::memory_order_relaxed);
    // When the first frame waiting in the input FIFO was captured.
    const int64_t lastNs = _processor->now() - framesToNs(latency, _format.rate);
    int64_t headNs = lastNs - framesToNs(static_cast<long>(frames) - 1 + static_cast<long>(_inFrames), _format.rate);

    toPcm16(_format.format, block, frames * ch, _in.data() + _inFrames * ch);
    _inFrames += frames;
    size_t at = 0;
    for (; _inFrames - at >= _block; at += _block, headNs += 10'000'000) {
        int16_t* b = _in.data() + at * ch;
        _processor->processBlock(b, headNs);
        std::copy(b, b + _block * ch, _out.begin() + static_cast<std::ptrdiff_t>(_outFrames * ch));
        _outFrames += _block;
    }
    std::copy(_in.begin() + static_cast<std::ptrdiff_t>(at * ch), _in.begin() + static_cast<std::ptrdiff_t>(_inFrames * ch),
              _in.begin());
    _inFrames -= at;

    // All of them, with the lag kept; a block count that changed midway (the lag no longer
    // covers it) gets silence for what is missing, and the FIFOs start afresh.
    const size_t give = std::min<size_t>(frames, _outFrames);
    fromPcm16(_format.format, _out.data(), give * ch, _result.data());
    if (give < frames) {
        std::fill(_result.begin() + static_cast<std::ptrdiff_t>(give * ch * bytesPerSample(_format.format)),
                  _result.begin() + static_cast<std::ptrdiff_t>(frames * ch * bytesPerSample(_format.format)), 0);
        _running = false;
    }
    std::copy(_out.begin() + static_cast<std::ptrdiff_t>(give * ch), _out.begin() + static_cast<std::ptrdiff_t>(_outFrames * ch),
              _out.begin());
    _outFrames -= give;
    return _result.data();
}

}  // namespace lx_voice
