// Voice processing on a call's streams: echo cancellation, noise suppression and gain control,
// run by the capture stream on every block before the application sees it, with the playback
// stream's blocks, as the device got them, as the echo's reference.
#pragma once

#include <cstdint>
#include <memory>

namespace lx_voice {

struct VoiceStats {
    double echoReturnLossEnhancementDb = 0;  // how far the echo is lowered: the last second of far end alone
    int32_t echoDelayMs = 0;     // from a block's playing to its echo in the capture, as the canceller finds it
    int32_t streamDelayMs = 0;   // the streams' own figure: playback latency plus capture latency, now
    double gainDb = 0;           // what the gain control applies now (0 while it is off)
    int64_t captureBlocks = 0;   // 10 ms blocks processed so far
    int64_t renderBlocks = 0;    // 10 ms playback blocks taken in as the echo's reference so far
    int64_t renderBlocksDropped = 0;  // playback blocks lost because the capture side had fallen behind
};

// One processor serves one call: it is attached to audio managers (AudioManager::setVoiceProcessor),
// and then one playback stream and one capture stream of those managers use it, each on its own
// thread. Made with every stage off: the capture passes unchanged, bit for bit.
//
// The setters and getStats may be called from any thread at any time, also while the streams run;
// a change takes effect on the next captured block.
class VoiceProcessor {
public:
    virtual ~VoiceProcessor() = default;

    // The capture's format: 16000 or 48000 Hz, 1 or 2 channels; std::invalid_argument otherwise,
    // std::runtime_error if a stage cannot be set up.
    static std::shared_ptr<VoiceProcessor> create(int32_t sampleRate, int32_t channels);

    virtual void setEchoCancellation(bool enabled) = 0;
    virtual void setNoiseSuppression(bool enabled) = 0;
    // `targetLevelDbfs`: the active speech level speech is brought to, -35 to -10 (e.g. -26; above
    // about -17 the peak limiter keeps speech short of it); std::invalid_argument outside that range.
    virtual void setGainControl(bool enabled, int32_t targetLevelDbfs) = 0;
    virtual VoiceStats getStats() = 0;
};

}  // namespace lx_voice
