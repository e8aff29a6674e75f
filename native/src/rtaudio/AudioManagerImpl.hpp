#pragma once

#include "rtaudio/AudioManager.hpp"
#include "rtaudio/AudioOutputQueueImpl.hpp"

namespace lx_rtaudio {

// The RtAudio object, and a share of the output queue while an output stream is open: RtAudio
// holds only a plain pointer to it, and the application may release its own share first.
// Called from one application thread at a time; takes no lock of its own.
class AudioManagerImpl final : public AudioManager {
public:
    explicit AudioManagerImpl(std::shared_ptr<rtaudio6::RtAudio> rtaudio);
    ~AudioManagerImpl() override;

    std::vector<AudioDevice> getDevices() override;
    tl::expected<std::shared_ptr<AudioOutputQueue>, AudioErrorWrapper> openOutputStream(
        long long deviceId, int sampleRate, int channels, AudioFormat format, int frameCount, int bufferSize,
        int minQueueSize, int maxQueueSize, int holdDelayMs) override;
    bool isStreamRunning() override;
    void closeStream() override;

private:
    const std::shared_ptr<rtaudio6::RtAudio> _rtaudio;
    std::shared_ptr<AudioOutputQueueImpl> _output_queue;  // while its stream is open
};

}  // namespace lx_rtaudio
