// The application's entry to the host's audio devices: one manager owns one RtAudio object and
// so at most one open stream, input or output.
#pragma once

#include "rtaudio/AudioInputListener.hpp"
#include "rtaudio/AudioOutputQueue.hpp"
#include "rtaudio/AudioTypes.hpp"
#include "voice/VoiceProcessor.hpp"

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
    // The frames between the application and the device at the moment of the call, as the host
    // API counts them (buffering in the server and the device; on PulseAudio also what the
    // stream's thread holds), 0 when the host API does not say, -1 with no stream open. On
    // PulseAudio, playback: the frames handed over and not yet played; capture: the frames
    // captured and not yet handed to the listener (negative on a monitor while its sink has still
    // to play what the monitor sent). Both move over a period with the moment of the call: a
    // block's first frame plays half a period sooner than the mean figure after its callback
    // (playback), and is half a period older than it when its callback runs (capture).
    virtual long long getStreamLatency() = 0;
    // Closes whichever stream is open; with none open it returns normally.
    virtual void closeStream() = 0;
    // The voice processor of the streams opened from now on (null: none). A playback stream hands
    // it every block the device is given; a capture stream runs it on every block before the
    // listener sees it. A stream the processor cannot take is refused as its open begins
    // (std::invalid_argument for its format, std::logic_error while another stream of that
    // direction uses the processor). std::invalid_argument for a processor the library did not make.
    virtual void setVoiceProcessor(const std::shared_ptr<lx_voice::VoiceProcessor>& processor) = 0;
};

}  // namespace lx_rtaudio
