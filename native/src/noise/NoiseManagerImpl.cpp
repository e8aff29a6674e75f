#include "noise/NoiseManagerImpl.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace lx_noise {

namespace {

// Truncates toward zero after clamping to the 16-bit range; NaN becomes -32768. Written as two
// selects so that the loop around it stays branch-free (minss/maxss).
inline int16_t saturateToInt16(float y) {
    y = y > -32768.0f ? y : -32768.0f;
    y = y < 32767.0f ? y : 32767.0f;
    return static_cast<int16_t>(y);
}

}  // namespace

double steadyClockMs() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<double>(ns.count()) * 1e-6;
}

std::shared_ptr<NoiseManager> NoiseManager::create() { return std::make_shared<NoiseManagerImpl>(); }

NoiseManagerImpl::NoiseManagerImpl(Clock clock)
    : denoiseState(renamenoise_create(nullptr)),
      floatFrame(static_cast<size_t>(renamenoise_get_frame_size())),
      pcmFrame(static_cast<size_t>(renamenoise_get_frame_size())),
      clock(std::move(clock)) {
    if (!denoiseState) throw std::runtime_error("renamenoise_create failed: no suppressor state");
}

int32_t NoiseManagerImpl::getRequiredSamplesCount() { return renamenoise_get_frame_size(); }

void NoiseManagerImpl::enableVoiceDetectionCutoff(int64_t holdMs, float threshold, float mix) {
    cutoffEnabled = true;
    voiceHoldMs = static_cast<double>(holdMs);
    voiceThreshold = threshold;
    inputMix = mix;
}

void NoiseManagerImpl::disableVoiceDetectionCutoff() { cutoffEnabled = false; }

bool NoiseManagerImpl::canSendProcessedFrames(float voiceProbability) {
    const double now = clock();
    if (!(voiceThreshold > voiceProbability)) {
        lastVoiceTimeMs = now;
        return true;
    }
    return now - lastVoiceTimeMs < voiceHoldMs;
}

tl::expected<std::vector<uint8_t>, std::string> NoiseManagerImpl::processFrame(const std::vector<uint8_t>& frame,
                                                                               int32_t offset, int32_t size) {
    const int32_t samples = renamenoise_get_frame_size();
    const int32_t frameBytes = 2 * samples;
    if (size != frameBytes) {
        return tl::make_unexpected("size " + std::to_string(size) + " != " + std::to_string(frameBytes));
    }
    if (offset < 0) {
        return tl::make_unexpected("offset " + std::to_string(offset) + " < 0");
    }
    if (static_cast<int64_t>(offset) + size > static_cast<int64_t>(frame.size())) {
        return tl::make_unexpected("offset " + std::to_string(offset) + " + size " + std::to_string(size) + " > " +
                                   std::to_string(frame.size()));
    }

    // pcmFrame holds the input samples (platform byte order) until the output overwrites them.
    std::memcpy(pcmFrame.data(), frame.data() + offset, static_cast<size_t>(size));
    for (int32_t i = 0; i < samples; ++i) floatFrame[i] = static_cast<float>(pcmFrame[i]);

    // Runs on every frame, silenced or not, so the suppressor's state follows the whole stream.
    const float voiceProbability = renamenoise_process_frame(denoiseState.get(), floatFrame.data(), floatFrame.data());

    if (cutoffEnabled && !canSendProcessedFrames(voiceProbability)) {
        std::fill(pcmFrame.begin(), pcmFrame.end(), int16_t{0});
    } else if (const float m = inputMix; m > 0.0f) {
        for (int32_t i = 0; i < samples; ++i) {
            const float d = floatFrame[i];
            const float x = static_cast<float>(pcmFrame[i]);
            pcmFrame[i] = saturateToInt16(d - m * d + m * x);
        }
    } else {
        for (int32_t i = 0; i < samples; ++i) pcmFrame[i] = saturateToInt16(floatFrame[i]);
    }

    std::vector<uint8_t> out(static_cast<size_t>(size));
    std::memcpy(out.data(), pcmFrame.data(), out.size());
    return out;
}

}  // namespace lx_noise
