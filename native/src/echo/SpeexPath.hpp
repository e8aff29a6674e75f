#pragma once

#include "common/Biquad.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

struct SpeexEchoState_;
struct SpeexPreprocessState_;
struct SpeexResamplerState_;

namespace lx_echo {

// Speex's echo canceller (an adaptive filter of 250 ms with its mild residual echo suppression)
// on one channel, at 16 kHz at most: above that the render and the microphone are decimated and
// the output interpolated back, which costs a third of running it at 48 kHz and keeps the band
// speech lives in. It leaves a talking near end nearly whole, where WebRTC's suppressor does not.
// Every buffer is made here; the block calls allocate nothing.
class SpeexPath {
public:
    // `rate`: the stream's rate; blocks are 10 ms of it, mono, 16-bit.
    explicit SpeexPath(int32_t rate);
    ~SpeexPath();
    SpeexPath(const SpeexPath&) = delete;
    SpeexPath& operator=(const SpeexPath&) = delete;

    // Keeps one render block for the next capture block; up to kRenderBlocks wait (the oldest is
    // dropped beyond that), and a capture block with none waiting is cancelled against silence.
    void render(const int16_t* block);
    void capture(const int16_t* mic, int16_t* out);

    // How many samples (at the stream's rate) the output lags the microphone.
    size_t lag() const { return _lag; }

private:
    // Speex's canceller runs the microphone through a fixed DC notch, a second-order high-pass
    // near 46 Hz at 16 kHz that turns a voice's fundamental by 30 to 55 degrees and takes a male
    // voice's lowest harmonics down. This filter, on the microphone before the canceller, cancels
    // the notch's poles and puts its own much lower ones in their place: what the canceller then
    // works on, and a near end comes out as, is the microphone with a corner near 8 Hz, and the
    // filter learns the echo's low band as well. (On the output instead, it would lift the low
    // band the filter never learned, the echo's too.)
    class NotchUndo {
    public:
        explicit NotchUndo(int32_t rate);
        void apply(const int16_t* in, int16_t* out, size_t n);

    private:
        lx_common::Biquad _section;
        float _dcPole;
        float _dcIn = 0, _dc = 0;
    };

    void release();

    static constexpr size_t kRenderBlocks = 16;

    int32_t _rate;
    int32_t _innerRate;
    size_t _samples;       // per block at the stream's rate
    size_t _innerSamples;  // per block at the inner rate
    size_t _lag;
    SpeexEchoState_* _echo = nullptr;
    SpeexPreprocessState_* _preprocess = nullptr;
    SpeexResamplerState_* _downRender = nullptr;
    SpeexResamplerState_* _downMic = nullptr;
    SpeexResamplerState_* _up = nullptr;
    std::vector<int16_t> _renderRing;  // kRenderBlocks blocks at the inner rate
    size_t _renderFirst = 0, _renderCount = 0;
    std::vector<int16_t> _far, _mic, _out;  // one block at the inner rate
    NotchUndo _notchUndo;
};

}  // namespace lx_echo
