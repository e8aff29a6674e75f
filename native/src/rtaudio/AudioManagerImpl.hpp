#pragma once

#include "rtaudio/AudioManager.hpp"

namespace lx_rtaudio {

// No state besides the RtAudio object: everything about the open stream lives inside it.
// Called from one application thread at a time; takes no lock of its own.
class AudioManagerImpl final : public AudioManager {
public:
    explicit AudioManagerImpl(std::shared_ptr<rtaudio6::RtAudio> rtaudio);

    std::vector<AudioDevice> getDevices() override;
    bool isStreamRunning() override;
    void closeStream() override;

private:
    const std::shared_ptr<rtaudio6::RtAudio> _rtaudio;
};

}  // namespace lx_rtaudio
