#pragma once

#include "echo/EchoCanceller.hpp"
#include "common/SpscQueue.hpp"
#include "echo/SpeexPath.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace webrtc {
class AudioProcessing;
}

namespace lx_echo {

// Two cancellers side by side on every block, and one of their outputs sent on:
// - WebRTC's audio processing (Debian's libwebrtc-audio-processing): its echo canceller with the
//   extended filter and the delay-agnostic mode (the path's delay is not known to the engine: the
//   sound server's and the room's add up), moderate suppression, and the high-pass filter. It
//   takes the echo out deep, within about a second, and follows a changed path at once, but its
//   suppressor takes a talking near end apart while the far end talks too.
// - Speex's (SpeexPath, at 16 kHz at most): an adaptive filter with a mild residual suppression
//   that leaves the near end nearly whole, but converges more slowly and not as deep.
// While only the far end talks both outputs are residual echo (and noise) and the quieter goes
// out; while the near end talks (WebRTC took less than 25 dB out, Speex takes at least 10 dB less
// than it does in single talk, and the microphone is no quieter against the far end than in
// single talk) Speex's goes out. Powers are taken above each signal's noise floor, outputs are
// brought to one lag first, and a change of choice is cross-faded over the block. No noise
// suppression or gain control: the engine does those elsewhere.
//
// The render and capture sides may run on two threads at once (one each): a render block only
// waits in a lock-free ring, and everything else runs on the capture side.
class EchoCancellerImpl final : public EchoCanceller {
public:
    EchoCancellerImpl(int32_t sampleRate, int32_t channels);
    ~EchoCancellerImpl() override;

    int32_t getFrameBytes() override;
    void analyzeRender(const std::vector<uint8_t>& frame) override;
    std::vector<uint8_t> processCapture(const std::vector<uint8_t>& frame) override;
    EchoStats getStats() override;

    // Render thread (one at a time): a copy of the block waits in a lock-free ring for the capture
    // side, which takes it in before its next block. No lock, no allocation; when the capture side
    // has fallen kRenderRingBlocks behind, the block is dropped.
    void analyzeRender(const uint8_t* frame, size_t size);
    // Capture thread (one at a time): takes in the render blocks that wait, then cancels `frame`
    // into `out` (getFrameBytes() bytes). Nothing is allocated, locked or waited for.
    void processCaptureInto(const uint8_t* frame, size_t size, uint8_t* out);

    // For a caller that orders the render blocks itself (the voice processor): both on the
    // capture thread, 10 ms of interleaved samples each; no ring, no lock, no allocation.
    void renderBlock(const int16_t* block);
    void captureBlock(const int16_t* block, int16_t* out);

    // How many samples the output lags the microphone.
    size_t lag() const { return _lag; }
    // The caller keeps the echo `delayMs` behind the reference it feeds (the voice processor's
    // aligner does): WebRTC's canceller is told the delay instead of looking for it, its suppressor
    // is milder, and the output is chosen for a path that stays put (see choose()). Before the first
    // block.
    void setReferenceAligned(int delayMs);
    // Capture thread, after a block: whether the far end talked in it and the near end did not (as
    // the output's choice judged it), so that what comes out is the echo's residue at most.
    bool farEndAlone() const { return _farEndAlone; }
    // Capture thread: the delay as it is now held (the aligner moves it now and then).
    void setStreamDelayMs(int delayMs) { _streamDelayMs = delayMs; }
    // Capture thread: the caller feeds silence for the reference while the echo is away from where
    // it holds it (the room changed, and the aligner is about to bring it back), so that the
    // filters keep what they learnt. Meanwhile WebRTC's output goes out, and the choice of output
    // learns nothing from these blocks.
    void setFarEndWithheld(bool withheld);
    // Render blocks dropped because the capture side had fallen behind (any thread).
    uint64_t renderDropped() const { return _renderDropped.load(std::memory_order_relaxed); }

    static constexpr size_t kRenderRingBlocks = 32;

private:
    // One block per channel, held back by a fixed number of samples.
    class DelayLine {
    public:
        void reset(size_t channels, size_t block, size_t delay);
        float* advance(size_t channel);              // where this block goes
        const float* delayed(size_t channel) const;  // the block of `delay` samples ago
    private:
        size_t _block = 0, _length = 0;
        std::vector<float> _data;
    };

    // The least block power over the last 1.5 s (15 parts of 100 ms): the noise under a signal.
    class NoiseFloor {
    public:
        void add(double power);
        double floor() const { return _floor; }

    private:
        static constexpr size_t kParts = 15;
        static constexpr int kBlocksPerPart = 10;
        std::array<double, kParts> _parts{};
        size_t _next = 0, _filled = 0;
        int _blocks = 0;
        double _current = std::numeric_limits<double>::max(), _floor = 0;
    };

    struct RenderSlot {
        // 16-bit samples in the platform's byte order, `size` bytes of them.
        RenderSlot(const uint8_t* bytes, size_t size) { std::memcpy(pcm.data(), bytes, size); }
        std::array<int16_t, 960> pcm;  // 10 ms at 48 kHz, stereo at most
    };

    void checkSize(const char* side, size_t size) const;
    void toPlanar(const int16_t* block);
    void choose(int16_t* out);
    void updateStats();

    int32_t _rate;
    int32_t _channels;
    size_t _samples;  // per channel, per block
    size_t _lag = 0;
    std::unique_ptr<webrtc::AudioProcessing> _apm;
    std::vector<float> _planar, _processed;  // channel after channel
    std::vector<float*> _planarPtrs, _processedPtrs;
    std::vector<int16_t> _pcm, _speexOut;  // channel after channel, 16-bit
    std::vector<int16_t> _renderMix;       // the render block mixed to mono, for Speex
    std::vector<int16_t> _captureIn, _captureOut;  // one block, interleaved (the byte calls' copies)
    std::vector<std::unique_ptr<SpeexPath>> _speex;  // one per channel
    DelayLine _webrtcLine, _speexLine, _micLine;
    double _speexErleDb = 0;  // what Speex takes out in single talk, smoothed
    double _farEnvelope = 0;  // the render's power, peak held and decaying over the echo's tail
    double _erlDb = 0;        // the microphone against that envelope in single talk, smoothed
    bool _erlKnown = false;
    NoiseFloor _floorMic, _floorWebrtc, _floorSpeex;
    bool _choseSpeex = false;
    bool _farEndAlone = false;
    bool _aligned = false;
    bool _farEndWithheld = false;
    int _streamDelayMs = 0;  // what WebRTC's canceller is told of the echo's delay
    int _nearRun = 0;
    int _hang = 0;  // blocks running with the near end's signs (aligned reference only)
    int _framesSinceStats = 0;
    moodycamel::ReaderWriterQueue<RenderSlot> _renderRing{kRenderRingBlocks};
    std::atomic<uint64_t> _renderDropped{0};
    // Written by the capture side, read by getStats from any thread.
    std::atomic<double> _erle{0.0};
    std::atomic<int32_t> _delay{0};
};

}  // namespace lx_echo
