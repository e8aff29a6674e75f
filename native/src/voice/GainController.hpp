#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

struct SpeexPreprocessState_;
struct SpeexResamplerState_;

namespace lx_voice {

// Brings speech to a target active speech level (dBFS against a full-scale square wave, measured
// as ITU-T P.56 does: over the samples where the talker is active), slowly enough to keep the
// talker's own dynamics, and holds its gain through pauses so that the noise in them is not
// raised: a quiet microphone and a loud one leave at the same level, within about 2 s of speech.
//
// The level is judged by Speex's preprocessor AGC (libspeexdsp) on a 16 kHz copy of the block
// (decimated, or interpolated from 8 kHz; stereo mixed to mono): its gain is read back in whole
// dB, offset to the target, smoothed over about 40 ms and applied here at the stream's rate, one
// gain for every channel so that a stereo image stays where it is. The gain rises only on blocks
// clearly above the noise floor: Speex takes the first second of any signal, noise too, for
// speech. A peak limiter comes last:
// a block whose peak would pass -1 dBFS gets less gain from its first sample on (and the gain
// comes back by at most 0.5 dB a block), so no sample reaches full scale. The applied gain lies
// within [-30, +35] dB.
class GainController {
public:
    static constexpr int32_t kMinTargetDbfs = -35;
    static constexpr int32_t kMaxTargetDbfs = -10;
    static constexpr int32_t kDefaultTargetDbfs = -26;

    // `sampleRate`: 8000, 16000, 32000 or 48000; `channels`: 1 or 2. Anything else throws
    // std::invalid_argument. Every buffer is made here.
    GainController(int32_t sampleRate, int32_t channels);
    ~GainController();
    GainController(const GainController&) = delete;
    GainController& operator=(const GainController&) = delete;

    // Capture thread, between blocks. Clamped to [kMinTargetDbfs, kMaxTargetDbfs]; the gain moves
    // to the new target over about 40 ms (up by at most 0.5 dB a block). Allocates nothing.
    // Speech's peaks lie 12-15 dB above its active level and the limiter holds them under
    // -1 dBFS, so targets above about -17 dBFS fall short (on espeak-ng's speech -14 gives -16,
    // -10 gives -15).
    void setTarget(int32_t targetDbfs);
    int32_t target() const { return _target; }

    // Capture thread: one 10 ms block, planar floats in 16-bit scale (channels[c][i],
    // i < sampleRate / 100), processed in place. Real-time safe: no lock, no allocation, no
    // blocking. `listen` false: the block is no speech of the talker's (the far end talks alone
    // and what comes is the echo's residue): the gain is applied but learns nothing from it.
    void process(float* const* channels, bool listen = true);

    // The gain applied at the end of the last block, in dB (0 before the first). Any thread.
    double gainDb() const { return _gainDb.load(std::memory_order_relaxed); }

    // Forgets the adaptation: the next block is treated as a new stream's first. It remakes
    // Speex's state and so allocates: call it between blocks, never from a real-time callback
    // (for instance while a stream is being opened).
    void reset();

    int32_t sampleRate() const { return _rate; }
    int32_t channels() const { return _channels; }

private:
    void makeState();
    void releaseState();
    double analyse(const float* mono, double powerDb);  // the gain Speex wants now, in dB
    void applyGain(float* const* channels, float peak, double wantDb);

    int32_t _rate;
    int32_t _channels;
    size_t _samples;  // per channel, per block
    int32_t _target = kDefaultTargetDbfs;
    SpeexPreprocessState_* _agc = nullptr;
    SpeexResamplerState_* _resampler = nullptr;  // to 16 kHz; null at 16 kHz
    std::vector<float> _mix;         // the channels' mean, one block
    std::vector<float> _inner;       // one block at 16 kHz
    std::vector<int16_t> _innerPcm;  // ... as Speex takes it
    double _smoothedDb = 0;          // the gain asked for, smoothed
    double _floorDb = 0;             // the noise under the signal: block power, 16-bit scale
    bool _firstBlock = true;
    float _last = 1.0f;              // the gain at the end of the last block, limiter included
    std::atomic<double> _gainDb{0.0};
};

}  // namespace lx_voice
