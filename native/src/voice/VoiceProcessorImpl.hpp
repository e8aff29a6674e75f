#pragma once

#include "common/SpscQueue.hpp"
#include "voice/RenderAligner.hpp"
#include "voice/SampleFormat.hpp"
#include "voice/VoiceProcessor.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct SpeexResamplerState_;
struct ReNameNoiseDenoiseState;

namespace lx_echo {
class EchoCancellerImpl;
}

namespace lx_voice {

class GainController;
class VoiceProcessorImpl;

// A stream's format as its callback gets it.
struct StreamFormat {
    int32_t rate = 0;
    int32_t channels = 0;
    SampleFormat format = SampleFormat::S16;
};

// The playback stream's side: every block the device is given goes to the processor as the echo's
// reference, mixed and resampled to the processor's format, with the time it will be played.
// Made and destroyed on an application thread (the open, the close); played() runs on the output
// callback thread.
class RenderTap {
public:
    RenderTap(std::shared_ptr<VoiceProcessorImpl> processor, const StreamFormat& format, long latencyAtOpen);
    ~RenderTap();
    RenderTap(const RenderTap&) = delete;
    RenderTap& operator=(const RenderTap&) = delete;

    // Output callback thread, after the block was written for the device: no lock, no allocation,
    // no blocking. `frames` frames of the stream's format; any count.
    void played(const void* block, unsigned int frames) noexcept;
    // Before the stream starts: its latency as the open found it, the guess for callbacks whose
    // back end tells none.
    void setLatencyAtOpen(long frames) noexcept { _latencyAtOpen = frames; }

private:
    void emit(int64_t headNs) noexcept;

    static constexpr size_t kChunkFrames = 1024;  // a device block is taken in chunks of this
    // A block played this much later than the last one ended means a gap; at most kMaxGapNs of it
    // is filled (a longer pause is a stream that stopped: the aligner starts afresh then).
    static constexpr int64_t kGapNs = 4'000'000, kMaxGapNs = 40'000'000;

    std::shared_ptr<VoiceProcessorImpl> _processor;
    StreamFormat _format;
    long _latencyAtOpen;
    size_t _block;  // processor frames per 10 ms block
    size_t _channels;  // the processor's
    SpeexResamplerState_* _resampler = nullptr;  // when the stream's rate is not the processor's
    size_t _resamplerDelay = 0;  // in processor frames
    std::vector<int16_t> _pcm;     // one chunk in the stream's layout, 16-bit
    std::vector<float> _mixed;     // one chunk in the processor's channels
    std::vector<float> _resampled;
    std::vector<int16_t> _fifo;    // processor frames waiting to make a block
    size_t _fifoFrames = 0;
    int64_t _expectedNs = 0;       // when the frame after the last block should be played
    std::atomic<int64_t>& _gaps;   // the processor's count
};

// The capture stream's side: runs the processor on every block the device delivers, before the
// application sees it. Made and destroyed on an application thread; process() runs on the capture
// callback thread.
class CaptureTap {
public:
    // `frames`: the frames per callback the stream was granted; blocks of up to that many are
    // processed (a longer one passes unprocessed).
    CaptureTap(std::shared_ptr<VoiceProcessorImpl> processor, const StreamFormat& format, unsigned int frames,
               long latencyAtOpen);
    ~CaptureTap();
    CaptureTap(const CaptureTap&) = delete;
    CaptureTap& operator=(const CaptureTap&) = delete;

    // Capture callback thread: no lock, no allocation, no blocking. Returns the processed block
    // (`frames` frames of the stream's format, valid until the next call), or `block` itself when
    // nothing is to be done: every stage off, the processor closed, or a block too long. While
    // blocks are not a whole number of 10 ms, the processed audio lags by one 10 ms block.
    const void* process(const void* block, unsigned int frames) noexcept;
    // Before the stream starts, as RenderTap's.
    void setLatencyAtOpen(long frames) noexcept { _latencyAtOpen = frames; }
    // Before the stream starts: room for blocks of `frames` (the count the host granted).
    void reserve(unsigned int frames);

private:
    std::shared_ptr<VoiceProcessorImpl> _processor;
    StreamFormat _format;
    long _latencyAtOpen;
    size_t _block;     // frames per 10 ms block
    size_t _capacity;  // frames per callback at most
    size_t _pad = 0;   // frames the output lags when callbacks are not whole blocks
    bool _running = false;  // false while passing through: the FIFOs start afresh
    bool _warm = false;     // the capture thread's first callback has been
    std::vector<int16_t> _in, _out;  // FIFOs of interleaved samples
    size_t _inFrames = 0, _outFrames = 0;
    std::vector<unsigned char> _result;  // one callback's block in the stream's format
};

// The processor: settings and statistics for any thread; the chain for the capture thread; a
// lock-free ring of timed playback blocks from the render side to the capture side.
class VoiceProcessorImpl final : public VoiceProcessor, public std::enable_shared_from_this<VoiceProcessorImpl> {
public:
    // Nanoseconds on the monotonic clock; tests hand in their own.
    using Clock = int64_t (*)() noexcept;
    static int64_t steadyNs() noexcept;

    VoiceProcessorImpl(int32_t sampleRate, int32_t channels, Clock clock = steadyNs);
    ~VoiceProcessorImpl() override;

    void setEchoCancellation(bool enabled) override;
    void setNoiseSuppression(bool enabled) override;
    void setGainControl(bool enabled, int32_t targetLevelDbfs) override;
    VoiceStats getStats() override;

    // From now on the attached streams go on unprocessed; the application released the processor.
    void close() noexcept { _closed.store(true, std::memory_order_release); }

    // Application thread, as a stream opens, before anything is opened: std::invalid_argument
    // for a format the processor cannot take (a capture not in the processor's rate and channels,
    // a sample rate no resampler takes), std::logic_error while another stream of that side is
    // attached. The tap detaches when it is destroyed.
    std::unique_ptr<RenderTap> attachRender(const StreamFormat& format, long latencyAtOpen);
    std::unique_ptr<CaptureTap> attachCapture(const StreamFormat& format, unsigned int frames, long latencyAtOpen);

    int32_t rate() const { return _rate; }
    int32_t channels() const { return _channels; }
    int64_t now() const noexcept { return _clock(); }

    // How much playback the capture side keeps: its blocks arrive ahead by the playback latency,
    // and the echo comes up to RenderAligner::kMaxDelayMs behind.
    static constexpr int32_t kHistoryMs = 1500;

private:
    friend class RenderTap;
    friend class CaptureTap;

    struct RenderBlock {
        RenderBlock(int64_t at, const int16_t* samples, size_t count) : playNs(at) {
            std::copy(samples, samples + count, pcm.begin());
        }
        int64_t playNs;  // when its first frame is played (steady clock)
        std::array<int16_t, 960> pcm;  // 10 ms in the processor's format, 48 kHz stereo at most
    };

    bool active() const noexcept;  // something to do on the capture side
    bool echoOn() const noexcept;
    // Render thread: one 10 ms block in the processor's format.
    void pushRender(const int16_t* block, int64_t playNs) noexcept;
    // Capture thread: one 10 ms block, interleaved, processed in place; `capturedNs` is when its
    // first frame was captured.
    void processBlock(int16_t* block, int64_t capturedNs) noexcept;
    void denoise() noexcept;
    void measureReduction(const int16_t* mic, const int16_t* out, size_t n) noexcept;
    void warmUp() noexcept;  // capture thread, its first callback

    const int32_t _rate;
    const int32_t _channels;
    const size_t _block;  // frames per 10 ms
    const Clock _clock;

    std::atomic<bool> _echo{false}, _noise{false}, _gain{false}, _closed{false};
    std::atomic<int32_t> _gainTarget{-26};
    std::atomic<bool> _renderAttached{false}, _captureAttached{false};

    moodycamel::ReaderWriterQueue<RenderBlock> _ring;

    // Capture thread only.
    RenderAligner _aligner;
    std::vector<int16_t> _reference;  // one block of the playback, lined up with the capture
    std::vector<int16_t> _held;       // capture blocks held back (RenderAligner::captureDelayBlocks)
    int64_t _heldNs[RenderAligner::kMaxCaptureDelay] = {};
    size_t _heldBlocks = 0;
    std::unique_ptr<lx_echo::EchoCancellerImpl> _canceller;
    std::unique_ptr<GainController> _gainControl;
    int32_t _appliedTarget = 0;
    std::vector<int16_t> _cancelled;
    std::vector<float> _planar;  // channel after channel, 16-bit scale
    std::vector<float*> _planarPtrs;
    struct Denoiser {
        ReNameNoiseDenoiseState* state = nullptr;
        SpeexResamplerState_* up = nullptr;    // to 48 kHz and back, for other rates
        SpeexResamplerState_* down = nullptr;
    };
    std::vector<Denoiser> _denoisers;  // one per channel
    // The noise suppressor's library makes its FFT plans per thread, at its first frame there: a
    // capture thread's first callback runs one frame through this spare state, so that no later
    // block allocates, whenever suppression is turned on.
    ReNameNoiseDenoiseState* _warmUp = nullptr;
    std::vector<float> _wide, _wideOut;  // one 10 ms block at 48 kHz

    // Statistics: written by the streams' threads, read by getStats.
    std::atomic<int64_t> _captureBlocks{0}, _renderBlocks{0}, _renderDropped{0}, _renderGaps{0};
    std::atomic<int32_t> _playbackDelayMs{0}, _captureDelayMs{0};
    std::atomic<int32_t> _echoDelayMs{-1};  // -1 until the aligner has found the echo
    std::atomic<double> _reductionDb{0.0};
    double _micPower = 0, _outPower = 0;  // capture thread: this second's far-end-alone blocks
    int _reductionBlocks = 0;
    static constexpr int kReductionBlocks = 100;
};

}  // namespace lx_voice
