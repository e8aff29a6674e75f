// The RtAudio 6 calls that the audio manager and the streams use.
//
// With RtAudio 6 or later installed this is a plain pass-through to it. Over RtAudio 5.2
// (Debian 12 has no 6.x) it gives the same calls and hands each API to a back end:
//  - LINUX_PULSE to ours over libpulse's asynchronous API (platform/pulse/PulseBackend.hpp);
//    RtAudio 5.2's PulseAudio code never runs;
//  - UNIX_JACK and LINUX_ALSA to RtAudio 5.2 (platform/rtaudio52/RtAudio52.hpp);
//  - UNSPECIFIED, and an API that is not built in, to JACK if its server runs, else PulseAudio.
// Both give openStream and startStream an RtAudioErrorType instead of throwing, with the text
// readable through getErrorText(); devices by id (never 0), a blank DeviceInfo (ID 0, empty
// name) for an id no longer listed; Api enumerators with the 6.x numbers, mapped to 5.2 by name.
// Every call runs on an application thread, one at a time per object, as in RtAudio itself.
#pragma once

#include <rtaudio/RtAudio.h>

#include <string>
#include <string_view>

#ifndef PELLUCAST_RTAUDIO_MAJOR
#error "the build defines PELLUCAST_RTAUDIO_MAJOR from the installed RtAudio's version"
#endif

namespace rtaudio6::detail {
constexpr int majorVersion(const char* v) {
    int n = 0;
    while (*v >= '0' && *v <= '9') n = n * 10 + (*v++ - '0');
    return n;
}
static_assert(majorVersion(RTAUDIO_VERSION) == PELLUCAST_RTAUDIO_MAJOR,
              "the RtAudio header found differs from the one the build configured");
}  // namespace rtaudio6::detail

namespace rtaudio6 {
// The delay of the block that the calling thread's stream callback handles now, in frames, as its
// back end measured it just before the call: for playback, from the call until the block's first
// frame is played; for capture, from when the block's last frame was captured until the call. A
// capture of a monitor may be negative (what it gets has not been played yet). False when the
// back end publishes no figure for this thread (RtAudio itself, JACK, ALSA): the stream's latency
// at open is the best guess then. Lock-free and allocation-free: meant for the callback itself.
bool callbackLatency(long* frames) noexcept;
// The back end's side: the figure for the callback it is about to call on this thread.
void publishCallbackLatency(long frames) noexcept;

// RtAudio's device names are the host's bytes (ALSA and JACK names need not be UTF-8): this
// gives valid UTF-8, each maximal ill-formed subsequence replaced by one U+FFFD.
std::string lenientUtf8(std::string_view bytes);
}  // namespace rtaudio6

#if PELLUCAST_RTAUDIO_MAJOR >= 6

namespace rtaudio6 {
using ::RtAudio;
using ::RtAudioCallback;
using ::RtAudioErrorCallback;
using ::RtAudioErrorType;
using ::RtAudioFormat;
using ::RtAudioStreamFlags;
using ::RtAudioStreamStatus;
}  // namespace rtaudio6

#else

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rtaudio6 {

using ::RtAudioCallback;
using ::RtAudioFormat;
using ::RtAudioStreamFlags;
using ::RtAudioStreamStatus;

// Numbered as in RtAudio 6.
enum RtAudioErrorType {
    RTAUDIO_NO_ERROR = 0,
    RTAUDIO_WARNING,
    RTAUDIO_UNKNOWN_ERROR,
    RTAUDIO_NO_DEVICES_FOUND,
    RTAUDIO_INVALID_DEVICE,
    RTAUDIO_DEVICE_DISCONNECT,
    RTAUDIO_MEMORY_ERROR,
    RTAUDIO_INVALID_PARAMETER,
    RTAUDIO_INVALID_USE,
    RTAUDIO_DRIVER_ERROR,
    RTAUDIO_SYSTEM_ERROR,
    RTAUDIO_THREAD_ERROR,
};

using RtAudioErrorCallback = std::function<void(RtAudioErrorType type, const std::string& errorText)>;

struct RtAudio6TestAccess;
class PulseBackend;
class RtAudio52;

// 5.2's error types by name; DEBUG_WARNING (gone in 6) is a warning, UNSPECIFIED unknown.
RtAudioErrorType errorTypeFromV5(::RtAudioError::Type type) noexcept;

class RtAudio {
public:
    enum Api {
        UNSPECIFIED,
        MACOSX_CORE,
        LINUX_ALSA,
        UNIX_JACK,
        LINUX_PULSE,
        LINUX_OSS,
        WINDOWS_ASIO,
        WINDOWS_WASAPI,
        WINDOWS_DS,
        RTAUDIO_DUMMY,
        NUM_APIS
    };

    struct DeviceInfo {
        unsigned int ID{};
        std::string name;
        unsigned int outputChannels{};
        unsigned int inputChannels{};
        unsigned int duplexChannels{};
        bool isDefaultOutput{false};
        bool isDefaultInput{false};
        std::vector<unsigned int> sampleRates;
        unsigned int currentSampleRate{};
        unsigned int preferredSampleRate{};
        RtAudioFormat nativeFormats{};
    };

    struct StreamParameters {
        unsigned int deviceId{};  // an id from getDeviceIds()
        unsigned int nChannels{};
        unsigned int firstChannel{};
    };

    using StreamOptions = ::RtAudio::StreamOptions;

    static ::RtAudio::Api toV5(Api api) noexcept;
    static Api fromV5(::RtAudio::Api api) noexcept;

    // An API that is not built in falls back to one that is (RtAudio's own choice).
    explicit RtAudio(Api api = UNSPECIFIED, RtAudioErrorCallback&& errorCallback = nullptr);
    ~RtAudio();
    RtAudio(const RtAudio&) = delete;
    RtAudio& operator=(const RtAudio&) = delete;

    Api getCurrentApi();

    // Asks the host afresh on every call. A device keeps its id while this object lives.
    std::vector<unsigned int> getDeviceIds();
    // From the last getDeviceIds(); a blank DeviceInfo for an id not listed there.
    DeviceInfo getDeviceInfo(unsigned int deviceId);

    RtAudioErrorType openStream(StreamParameters* outputParameters, StreamParameters* inputParameters,
                                RtAudioFormat format, unsigned int sampleRate, unsigned int* bufferFrames,
                                RtAudioCallback callback, void* userData = nullptr, StreamOptions* options = nullptr);
    RtAudioErrorType startStream();
    void closeStream();
    bool isStreamOpen() const;
    bool isStreamRunning() const;
    long getStreamLatency();
    const std::string getErrorText();

private:
    friend struct RtAudio6TestAccess;

    static void reportFrom(void* self, RtAudioErrorType type, const std::string& text);
    void report(RtAudioErrorType type, const std::string& text);

    // Each deleter is set where its back end is made, so that code standing in for this class
    // (a test's fake) needs neither back end.
    template <typename T>
    using Owned = std::unique_ptr<T, void (*)(T*)>;

    RtAudioErrorCallback _errorCallback;
    Owned<PulseBackend> _pulse{nullptr, nullptr};  // LINUX_PULSE
    Owned<RtAudio52> _v52{nullptr, nullptr};       // JACK and ALSA
    Api _api = UNSPECIFIED;
};

}  // namespace rtaudio6

#endif
