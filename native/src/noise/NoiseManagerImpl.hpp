#pragma once

#include "noise/NoiseManager.hpp"

#include <renamenoise.h>

#include <functional>
#include <memory>
#include <vector>

namespace lx_noise {

struct ReNameNoiseDenoiseStateDeleter {
    void operator()(ReNameNoiseDenoiseState* state) const noexcept { renamenoise_destroy(state); }
};

// Milliseconds on the monotonic clock.
double steadyClockMs();

class NoiseManagerImpl final : public NoiseManager {
public:
    using Clock = std::function<double()>;

    // `clock` is read once per frame while the cutoff is on; tests hand in their own.
    explicit NoiseManagerImpl(Clock clock = steadyClockMs);

    int32_t getRequiredSamplesCount() override;
    void enableVoiceDetectionCutoff(int64_t voiceHoldMs, float voiceThreshold, float inputMix) override;
    void disableVoiceDetectionCutoff() override;
    tl::expected<std::vector<uint8_t>, std::string> processFrame(const std::vector<uint8_t>& frame, int32_t offset,
                                                                 int32_t size) override;

    // The cutoff decision for a frame of voice probability p: true lets it out processed,
    // false silences it. A voice frame restarts the hold.
    bool canSendProcessedFrames(float voiceProbability);

private:
    std::unique_ptr<ReNameNoiseDenoiseState, ReNameNoiseDenoiseStateDeleter> _denoise_state;
    std::vector<float> _float_frame;
    std::vector<int16_t> _pcm_frame;
    bool _cutoff_enabled = false;
    double _voice_hold_ms = 500.0;
    float _voice_threshold = 0.95f;
    float _input_mix = 0.0f;
    double _last_voice_time_ms = 0.0;
    Clock _clock;
};

}  // namespace lx_noise
