// The application's entry to the host's audio devices: one manager owns one RtAudio object and
// so at most one open stream, input or output.
#pragma once

#include "rtaudio/AudioInputListener.hpp"
#include "rtaudio/AudioOutputQueue.hpp"
#include "rtaudio/AudioTypes.hpp"

#include <DataRef.hpp>
#include <tl/expected.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace lx_rtaudio {

class AudioManager {
public:
    virtual ~AudioManager() = default;
    // Never null. Values outside 1 to 9 select RtAudio::UNSPECIFIED; an API that is not built
    // in falls back to one that is.
    static std::shared_ptr<AudioManager> create(AudioApiType type);

    // The current device list, asked afresh on every call.
    virtual std::vector<AudioDevice> getDevices() = 0;
    // Opens and starts a capture stream on `deviceId` (its low 32 bits). Each callback copies
    // `bufferSize` bytes of fresh audio to the start of `buffer` and then calls `listener` on the
    // capture thread. Empty when the stream runs. A negative `bufferSize`, one larger than the
    // buffer, a read-only buffer, a `frameCount` outside 1 to 65536 or a null listener throw
    // std::invalid_argument before anything opens.
    virtual std::optional<AudioErrorWrapper> openInputStream(long long deviceId, int sampleRate, int channels,
                                                             AudioFormat format, const djinni::DataRef& buffer,
                                                             int bufferSize, int frameCount,
                                                             const std::shared_ptr<AudioInputListener>& listener) = 0;
    // Opens and starts an output-only stream fed by the returned queue. Only the low 32 bits of
    // deviceId count; minQueueSize and maxQueueSize are sign-extended. Throws
    // std::invalid_argument (nothing opened) for a maxQueueSize of 0 or a frameCount outside
    // 1 to 65536.
    virtual tl::expected<std::shared_ptr<AudioOutputQueue>, AudioErrorWrapper> openOutputStream(
        long long deviceId, int sampleRate, int channels, AudioFormat format, int frameCount, int bufferSize,
        int minQueueSize, int maxQueueSize, int holdDelayMs) = 0;
    // True while a stream is open and started.
    virtual bool isStreamRunning() = 0;
    // How many frames the open stream's audio spends between the application and the device
    // (the host API's own figure: buffering in the server and the device), 0 when the host API
    // does not say, -1 with no stream open.
    virtual long long getStreamLatency() = 0;
    // Closes whichever stream is open; with none open it returns normally.
    virtual void closeStream() = 0;
};

}  // namespace lx_rtaudio
