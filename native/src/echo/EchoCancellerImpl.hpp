#pragma once

#include "echo/EchoCanceller.hpp"
#include "echo/SpeexPath.hpp"

#include <array>
#include <atomic>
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
class EchoCancellerImpl final : public EchoCanceller {
public:
    EchoCancellerImpl(int32_t sampleRate, int32_t channels);
    ~EchoCancellerImpl() override;

    int32_t getFrameBytes() override;
    void analyzeRender(const std::vector<uint8_t>& frame) override;
    std::vector<uint8_t> processCapture(const std::vector<uint8_t>& frame) override;
    EchoStats getStats() override;

    // As processCapture, into `out` (getFrameBytes() bytes), with no result vector: nothing is
    // allocated, locked or waited for.
    void processCaptureInto(const uint8_t* frame, size_t size, uint8_t* out);
    void analyzeRender(const uint8_t* frame, size_t size);

    // How many samples the output lags the microphone.
    size_t lag() const { return _lag; }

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

    void checkSize(const char* side, size_t size) const;
    void toPlanar(const uint8_t* frame);
    void choose(uint8_t* out);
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
    std::vector<std::unique_ptr<SpeexPath>> _speex;  // one per channel
    DelayLine _webrtcLine, _speexLine, _micLine;
    double _speexErleDb = 0;  // what Speex takes out in single talk, smoothed
    double _farEnvelope = 0;  // the render's power, peak held and decaying over the echo's tail
    double _erlDb = 0;        // the microphone against that envelope in single talk, smoothed
    bool _erlKnown = false;
    NoiseFloor _floorMic, _floorWebrtc, _floorSpeex;
    bool _choseSpeex = false;
    int _framesSinceStats = 0;
    // Written by the capture side, read by getStats from any thread.
    std::atomic<double> _erle{0.0};
    std::atomic<int32_t> _delay{0};
};

}  // namespace lx_echo
