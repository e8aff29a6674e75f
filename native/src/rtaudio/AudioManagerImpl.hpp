#pragma once

#include "rtaudio/AudioManager.hpp"

#include <optional>

namespace lx_rtaudio {

class InputCallbackData;

// Everything about the open stream lives inside the RtAudio object; the manager only keeps a
// share of the capture state so that it can reclaim it once the stream is closed.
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
    bool isStreamRunning() override;
    void closeStream() override;

private:
    // Drops the capture state's listener and buffer once its stream is no longer open.
    void releaseInput() noexcept;

    const std::shared_ptr<rtaudio6::RtAudio> _rtaudio;
    std::shared_ptr<InputCallbackData> _input;  // the open capture stream's state, if any
};

}  // namespace lx_rtaudio
