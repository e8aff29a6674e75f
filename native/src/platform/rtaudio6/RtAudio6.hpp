// The RtAudio 6 calls that the audio manager and the streams use.
//
// With RtAudio 6 or later installed this is a plain pass-through to it. Over RtAudio 5.2
// (Debian 12 has no 6.x) it gives the same calls on top of the 5.2 object:
//  - openStream and startStream return an RtAudioErrorType instead of throwing, and the text
//    of the error they report stays readable through getErrorText();
//  - devices are listed by id (never 0) rather than by index, and an id that is no longer
//    listed answers with a blank DeviceInfo (ID 0, empty name);
//  - Api enumerators carry the 6.x numbers and map to 5.2 by name.
// LINUX_PULSE is served by a back end of ours over libpulse's asynchronous API
// (platform/pulse/PulseBackend.hpp); 5.2's PulseAudio code never runs. JACK and ALSA go to 5.2,
// guarded against a listing stopping a running stream and JACK refusing a listing's clients.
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

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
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

    // Asks the host afresh on every call. A device keeps its id while this object lives. While
    // a stream is open the host is asked through a second 5.2 object: 5.2 answers an error in a
    // listing by aborting the running stream of the object that lists.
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

    // Where a host thread finds the object whose stream last called back on it (RtAudio6.cpp).
    struct StreamTag {
        RtAudio* owner = nullptr;
        std::atomic<uint64_t> generation{0};
    };

private:
    friend struct RtAudio6TestAccess;  // drives the host-thread paths that no host here can

    struct Listed {
        unsigned int index;  // 5.2's device index at the time of listing
        DeviceInfo info;
    };
    class CallScope;

    static int trampoline(void* out, void* in, unsigned int frames, double time, RtAudioStreamStatus status,
                          void* self);
    static void onV5Error(::RtAudioError::Type type, const std::string& text);
    static void reportFromPulse(void* self, RtAudioErrorType type, const std::string& text);

    void record(RtAudioErrorType type, const std::string& text);
    void report(RtAudioErrorType type, const std::string& text);
    void onStreamThreadError(RtAudioErrorType type, const std::string& text);
    void list();
    bool lookUp(StreamParameters* in, ::RtAudio::StreamParameters& out, const char* which, unsigned int sampleRate);

    RtAudioErrorCallback _errorCallback;
    std::unique_ptr<PulseBackend> _pulse;  // LINUX_PULSE; otherwise _v5
    std::unique_ptr<::RtAudio> _v5;
    Api _api = UNSPECIFIED;
    std::unique_ptr<::RtAudio> _lister;  // lists while _v5 has a stream open; no error callback
    std::vector<unsigned int> _streamDevices;  // ids the open stream uses

    std::vector<Listed> _listed;
    // A device's identity over 5.2 is its name and which of the devices with that name it is.
    std::map<std::pair<std::string, unsigned int>, unsigned int> _ids;
    unsigned int _nextId = 1;

    RtAudioErrorType _lastError = RTAUDIO_NO_ERROR;
    std::string _errorText;

    // Read on the stream's callback thread; written only while no stream runs.
    RtAudioCallback _callback = nullptr;
    void* _userData = nullptr;
    StreamTag* _tag;
};

}  // namespace rtaudio6

#endif
