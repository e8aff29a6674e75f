/*
 * Denoises a stream frame by frame: processFrame checks the byte range, widens the 16-bit samples
 * to float, runs the suppressor in place and writes back silence, a blend with the input, or the
 * plain denoised signal. The choice depends on the voice probability the suppressor returns and on
 * the settings left by the enable and disable calls. The scratch buffers and the hold timer belong
 * to the instance and change without a lock, so calls on it must not overlap.
 */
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
    // A comparison with NaN is false, so NaN takes the lower bound here; with the operands turned
    // round it would pass this line and end as 32767 on the next.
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
    : _denoise_state(renamenoise_create(nullptr)),
      _float_frame(static_cast<size_t>(renamenoise_get_frame_size())),
      _pcm_frame(static_cast<size_t>(renamenoise_get_frame_size())),
      _clock(std::move(clock)) {
    if (!_denoise_state) throw std::runtime_error("renamenoise_create failed: no suppressor state");
}

int32_t NoiseManagerImpl::getRequiredSamplesCount() { return renamenoise_get_frame_size(); }

void NoiseManagerImpl::enableVoiceDetectionCutoff(int64_t holdMs, float threshold, float mix) {
    _cutoff_enabled = true;
    _voice_hold_ms = static_cast<double>(holdMs);
    _voice_threshold = threshold;
    _input_mix = mix;
}

void NoiseManagerImpl::disableVoiceDetectionCutoff() { _cutoff_enabled = false; }

bool NoiseManagerImpl::canSendProcessedFrames(float voiceProbability) {
    const double now = _clock();
    // Negated so that NaN on either side counts as voice, as does a probability equal to the
    // threshold.
    if (!(_voice_threshold > voiceProbability)) {
        _last_voice_time_ms = now;
        return true;
    }
    // With a hold of 500 and the last voice frame at 1000, a quiet frame at 1499 still goes out
    // and one at 1500 is silenced.
    return now - _last_voice_time_ms < _voice_hold_ms;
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
    // Added in 64 bits, because an offset near the int32_t maximum plus the frame size would
    // overflow 32.
    if (static_cast<int64_t>(offset) + size > static_cast<int64_t>(frame.size())) {
        return tl::make_unexpected("offset " + std::to_string(offset) + " + size " + std::to_string(size) + " > " +
                                   std::to_string(frame.size()));
    }

    // pcmFrame holds the input samples (platform byte order) until the output overwrites them.
    std::memcpy(_pcm_frame.data(), frame.data() + offset, static_cast<size_t>(size));
    // The values keep their 16-bit scale instead of being normalised to 1.0, so the output
    // converts straight back.
    for (int32_t i = 0; i < samples; ++i) _float_frame[i] = static_cast<float>(_pcm_frame[i]);

    // Runs on every frame, silenced or not, so the suppressor's state follows the whole stream.
    const float voiceProbability =
        renamenoise_process_frame(_denoise_state.get(), _float_frame.data(), _float_frame.data());

    if (_cutoff_enabled && !canSendProcessedFrames(voiceProbability)) {
        // Silence takes precedence over the blend: a frame cut off here carries none of the input,
        // whatever _input_mix is.
        std::fill(_pcm_frame.begin(), _pcm_frame.end(), int16_t{0});
    } else if (const float m = _input_mix; m > 0.0f) {
        for (int32_t i = 0; i < samples; ++i) {
            const float d = _float_frame[i];
            const float x = static_cast<float>(_pcm_frame[i]);
            // Each input sample is read before its slot is overwritten. With m = 0.25, d = 1000
            // and x = 2000 the result is 1000 - 250 + 500 = 1250.
            _pcm_frame[i] = saturateToInt16(d - m * d + m * x);
        }
    } else {
        for (int32_t i = 0; i < samples; ++i) _pcm_frame[i] = saturateToInt16(_float_frame[i]);
    }

    std::vector<uint8_t> out(static_cast<size_t>(size));
    std::memcpy(out.data(), _pcm_frame.data(), out.size());
    return out;
}

}  // namespace lx_noise
