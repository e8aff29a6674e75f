#pragma once

#include "rtaudio/AudioManager.hpp"
#include "rtaudio/AudioOutputQueueImpl.hpp"
#include "voice/VoiceProcessorImpl.hpp"

#include <optional>

namespace lx_rtaudio {

class InputCallbackData;

// The most frames per callback that either stream may ask for (1.4 s at 48 kHz).
inline constexpr int kMaxFrameCount = 1 << 16;

// The RtAudio object, and a share of the open stream's output queue or capture state: RtAudio
// holds only a plain pointer to either, and the application may release its own share first;
// the capture state is reclaimed once its stream is closed.
// Called from one application thread at a time; takes no lock of its own.
class AudioManagerImpl final : public AudioManager {
public:
    explicit AudioManagerImpl(std::shared_ptr<rtaudio6::RtAudio> rtaudio);
    ~AudioManagerImpl() override;

    std::vector<AudioDevice> getDevices() override;
    std::optional<AudioErrorWrapper> openInputStream(long long deviceId, int sampleRate, int channels,
                                                     AudioFormat format, const djinni::DataRef& buffer, int bufferSize,
                                                     int frameCount,
                                                     const std::shared_ptr<AudioInputListener>& listener) override;
    tl::expected<std::shared_ptr<AudioOutputQueue>, AudioErrorWrapper> openOutputStream(
        long long deviceId, int sampleRate, int channels, AudioFormat format, int frameCount, int bufferSize,
        int minQueueSize, int maxQueueSize, int holdDelayMs) override;
    bool isStreamRunning() override;
    long long getStreamLatency() override;
    void closeStream() override;
    void setVoiceProcessor(const std::shared_ptr<lx_voice::VoiceProcessor>& processor) override;

private:
    // Drops the capture state's listener and buffer once its stream is no longer open.
    void releaseInput() noexcept;

    const std::shared_ptr<rtaudio6::RtAudio> _rtaudio;
    std::shared_ptr<InputCallbackData> _input;  // the open capture stream's state, if any
    std::shared_ptr<AudioOutputQueueImpl> _output_queue;  // while its stream is open
    std::shared_ptr<lx_voice::VoiceProcessorImpl> _voice;  // for the streams opened from now on
};

}  // namespace lx_rtaudio
