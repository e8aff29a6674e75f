#include "platform/rtaudio6/RtAudio6.hpp"

#if PELLUCAST_RTAUDIO_MAJOR < 6

#include <pulse/pulseaudio.h>

#include <iostream>

namespace rtaudio6 {

namespace {

// The object whose call is running on this application thread, and the stream whose callback
// last ran on this host audio thread: 5.2's error callback is a plain function, and these tell
// it where an error belongs. Initial-exec TLS is a fixed slot, so touching it on a host audio
// thread allocates nothing even when the library was loaded with dlopen.
thread_local RtAudio* tl_caller __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local RtAudio* tl_stream __attribute__((tls_model("initial-exec"))) = nullptr;

// Whether 5.2's PulseAudio back end may be asked for its devices. It answers with the devices
// of its last successful query when it cannot reach the server (even on a new object), and it
// crashes on a server that has no default sink or no default source (as when the last sink
// went). Asking the server first avoids both, save for a change in the instant between.
bool pulseServerListable() {
    struct Query {
        bool done = false;
        bool listable = false;
    } query;
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return false;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "pellucast-device-list");
    if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        pa_operation* op = nullptr;
        while (!query.done) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (!PA_CONTEXT_IS_GOOD(state)) break;
            if (state == PA_CONTEXT_READY && !op) {
                op = pa_context_get_server_info(
                    context,
                    [](pa_context*, const pa_server_info* info, void* data) {
                        auto* q = static_cast<Query*>(data);
                        q->listable = info && info->default_sink_name && info->default_source_name;
                        q->done = true;
                    },
                    &query);
                if (!op) break;
            }
            if (pa_mainloop_iterate(loop, 1, nullptr) < 0) break;
        }
        if (op) pa_operation_unref(op);
        pa_context_disconnect(context);
    }
    if (context) pa_context_unref(context);
    pa_mainloop_free(loop);
    return query.listable;
}

}  // namespace

class RtAudio::CallScope {
public:
    explicit CallScope(RtAudio* self) : _previous(tl_caller) {
        tl_caller = self;
        self->_lastError = RTAUDIO_NO_ERROR;
    }
    ~CallScope() { tl_caller = _previous; }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    RtAudio* _previous;
};

RtAudioErrorType errorTypeFromV5(::RtAudioError::Type type) noexcept {
    switch (type) {
        case ::RtAudioError::WARNING: return RTAUDIO_WARNING;
        case ::RtAudioError::DEBUG_WARNING: return RTAUDIO_WARNING;
        case ::RtAudioError::UNSPECIFIED: return RTAUDIO_UNKNOWN_ERROR;
        case ::RtAudioError::NO_DEVICES_FOUND: return RTAUDIO_NO_DEVICES_FOUND;
        case ::RtAudioError::INVALID_DEVICE: return RTAUDIO_INVALID_DEVICE;
        case ::RtAudioError::MEMORY_ERROR: return RTAUDIO_MEMORY_ERROR;
        case ::RtAudioError::INVALID_PARAMETER: return RTAUDIO_INVALID_PARAMETER;
        case ::RtAudioError::INVALID_USE: return RTAUDIO_INVALID_USE;
        case ::RtAudioError::DRIVER_ERROR: return RTAUDIO_DRIVER_ERROR;
        case ::RtAudioError::SYSTEM_ERROR: return RTAUDIO_SYSTEM_ERROR;
        case ::RtAudioError::THREAD_ERROR: return RTAUDIO_THREAD_ERROR;
    }
    return RTAUDIO_UNKNOWN_ERROR;
}

::RtAudio::Api RtAudio::toV5(Api api) noexcept {
    switch (api) {
        case UNSPECIFIED: return ::RtAudio::UNSPECIFIED;
        case MACOSX_CORE: return ::RtAudio::MACOSX_CORE;
        case LINUX_ALSA: return ::RtAudio::LINUX_ALSA;
        case UNIX_JACK: return ::RtAudio::UNIX_JACK;
        case LINUX_PULSE: return ::RtAudio::LINUX_PULSE;
        case LINUX_OSS: return ::RtAudio::LINUX_OSS;
        case WINDOWS_ASIO: return ::RtAudio::WINDOWS_ASIO;
        case WINDOWS_WASAPI: return ::RtAudio::WINDOWS_WASAPI;
        case WINDOWS_DS: return ::RtAudio::WINDOWS_DS;
        case RTAUDIO_DUMMY: return ::RtAudio::RTAUDIO_DUMMY;
        case NUM_APIS: break;
    }
    return ::RtAudio::UNSPECIFIED;
}

RtAudio::Api RtAudio::fromV5(::RtAudio::Api api) noexcept {
    switch (api) {
        case ::RtAudio::UNSPECIFIED: return UNSPECIFIED;
        case ::RtAudio::MACOSX_CORE: return MACOSX_CORE;
        case ::RtAudio::LINUX_ALSA: return LINUX_ALSA;
        case ::RtAudio::UNIX_JACK: return UNIX_JACK;
        case ::RtAudio::LINUX_PULSE: return LINUX_PULSE;
        case ::RtAudio::LINUX_OSS: return LINUX_OSS;
        case ::RtAudio::WINDOWS_ASIO: return WINDOWS_ASIO;
        case ::RtAudio::WINDOWS_WASAPI: return WINDOWS_WASAPI;
        case ::RtAudio::WINDOWS_DS: return WINDOWS_DS;
        case ::RtAudio::RTAUDIO_DUMMY: return RTAUDIO_DUMMY;
        case ::RtAudio::NUM_APIS: break;
    }
    return UNSPECIFIED;
}

RtAudio::RtAudio(Api api, RtAudioErrorCallback&& errorCallback)
    : _errorCallback(std::move(errorCallback)),
      _v5(std::make_unique<::RtAudio>(toV5(api))),
      _api(fromV5(_v5->getCurrentApi())) {}

RtAudio::~RtAudio() {
    // 5.2 would close an open stream in its destructor, where an error could only terminate.
    if (_v5->isStreamOpen()) closeStream();
}

RtAudio::Api RtAudio::getCurrentApi() { return _api; }

void RtAudio::report(RtAudioErrorType type, const std::string& text) {
    if (_errorCallback) {
        _errorCallback(type, text);
    } else {
        std::cerr << '\n' << text << "\n\n" << std::flush;
    }
}

void RtAudio::record(RtAudioErrorType type, const std::string& text) {
    // A call reports its first error, or its first warning when nothing failed.
    if (_lastError == RTAUDIO_NO_ERROR || (_lastError == RTAUDIO_WARNING && type != RTAUDIO_WARNING)) {
        _lastError = type;
        _errorText = text;
    }
    report(type, text);
}

void RtAudio::onStreamThreadError(RtAudioErrorType type, const std::string& text) {
    // 5.2's PulseAudio stream only warns when a read or write fails and goes on at once: with
    // the server gone it would spin at full speed for ever. A failed PulseAudio read or write
    // does not recover, so the next callback aborts the stream (see trampoline).
    if (_api == LINUX_PULSE) _connectionLost.store(true, std::memory_order_relaxed);
    report(type, text);
}

void RtAudio::onV5Error(::RtAudioError::Type type, const std::string& text) {
    if (RtAudio* self = tl_caller) {
        self->record(errorTypeFromV5(type), text);
    } else if (RtAudio* self = tl_stream) {
        self->onStreamThreadError(errorTypeFromV5(type), text);
    } else {
        std::cerr << '\n' << text << "\n\n" << std::flush;
    }
}

// Host audio thread: no lock, no allocation; only the user's callback does the work.
int RtAudio::trampoline(void* out, void* in, unsigned int frames, double time, RtAudioStreamStatus status,
                        void* self) {
    auto* audio = static_cast<RtAudio*>(self);
    tl_stream = audio;
    if (audio->_connectionLost.load(std::memory_order_relaxed)) return 2;  // abort
    return audio->_callback(out, in, frames, time, status, audio->_userData);
}

void RtAudio::list() {
    unsigned int count = 0;
    if (_api != LINUX_PULSE || pulseServerListable()) {
        try {
            count = _v5->getDeviceCount();
        } catch (const ::RtAudioError& e) {
            report(errorTypeFromV5(e.getType()), e.getMessage());
        }
    }

    std::vector<Listed> listed;
    listed.reserve(count);
    std::map<std::string, unsigned int> seen;
    for (unsigned int i = 0; i < count; ++i) {
        ::RtAudio::DeviceInfo v;
        try {
            v = _v5->getDeviceInfo(i);
        } catch (const ::RtAudioError&) {
            continue;  // gone since the count
        }
        if (!v.probed && v.name.empty()) continue;  // PulseAudio's answer for an index it no longer has
        unsigned int& id = _ids[{v.name, seen[v.name]++}];
        if (id == 0) id = _nextId++;
        DeviceInfo d;
        d.ID = id;
        d.name = v.name;
        d.outputChannels = v.outputChannels;
        d.inputChannels = v.inputChannels;
        d.duplexChannels = v.duplexChannels;
        d.isDefaultOutput = v.isDefaultOutput;
        d.isDefaultInput = v.isDefaultInput;
        d.sampleRates = v.sampleRates;
        // 5.2 has no currentSampleRate. Its PulseAudio and JACK back ends give the rate the
        // server runs at as the preferred rate, which is the rate the device runs at.
        d.currentSampleRate = v.preferredSampleRate;
        d.preferredSampleRate = v.preferredSampleRate;
        d.nativeFormats = v.nativeFormats;
        listed.push_back({i, std::move(d)});
    }
    _listed = std::move(listed);
}

std::vector<unsigned int> RtAudio::getDeviceIds() {
    CallScope scope(this);
    list();
    std::vector<unsigned int> ids;
    ids.reserve(_listed.size());
    for (const auto& l : _listed) ids.push_back(l.info.ID);
    return ids;
}

RtAudio::DeviceInfo RtAudio::getDeviceInfo(unsigned int deviceId) {
    for (const auto& l : _listed) {
        if (l.info.ID == deviceId) return l.info;
    }
    return {};
}

bool RtAudio::lookUp(StreamParameters* in, ::RtAudio::StreamParameters& out, const char* which) {
    for (const auto& l : _listed) {
        if (l.info.ID == in->deviceId) {
            out.deviceId = l.index;
            out.nChannels = in->nChannels;
            out.firstChannel = in->firstChannel;
            return true;
        }
    }
    record(RTAUDIO_INVALID_USE,
           std::string("RtAudio::openStream: no ") + which + " device with id " + std::to_string(in->deviceId) + ".");
    return false;
}

RtAudioErrorType RtAudio::openStream(StreamParameters* outputParameters, StreamParameters* inputParameters,
                                     RtAudioFormat format, unsigned int sampleRate, unsigned int* bufferFrames,
                                     RtAudioCallback callback, void* userData, StreamOptions* options) {
    CallScope scope(this);
    // 5.2 would abort the running stream when a second open fails; refuse before it gets there.
    if (_v5->isStreamOpen()) {
        record(RTAUDIO_INVALID_USE, "RtApi::openStream: a stream is already open!");
        return _lastError;
    }
    // Devices may have come or gone since they were listed: find them by id in a fresh list.
    list();
    ::RtAudio::StreamParameters out5, in5;
    if (outputParameters && !lookUp(outputParameters, out5, "output")) return _lastError;
    if (inputParameters && !lookUp(inputParameters, in5, "input")) return _lastError;

    _callback = callback;
    _userData = userData;
    _connectionLost.store(false, std::memory_order_relaxed);
    try {
        _v5->openStream(outputParameters ? &out5 : nullptr, inputParameters ? &in5 : nullptr, format, sampleRate,
                        bufferFrames, &RtAudio::trampoline, this, options, &RtAudio::onV5Error);
    } catch (const ::RtAudioError& e) {
        record(errorTypeFromV5(e.getType()), e.getMessage());
    }
    return _lastError;
}

RtAudioErrorType RtAudio::startStream() {
    CallScope scope(this);
    if (_connectionLost.load(std::memory_order_relaxed) && _v5->isStreamOpen()) {
        record(RTAUDIO_DEVICE_DISCONNECT, "RtAudio::startStream: the stream lost its connection to the server.");
        return _lastError;
    }
    try {
        _v5->startStream();
    } catch (const ::RtAudioError& e) {
        record(errorTypeFromV5(e.getType()), e.getMessage());
    }
    return _lastError;
}

void RtAudio::closeStream() {
    CallScope scope(this);
    try {
        _v5->closeStream();
    } catch (const ::RtAudioError& e) {
        record(errorTypeFromV5(e.getType()), e.getMessage());
    }
}

bool RtAudio::isStreamOpen() const { return _v5->isStreamOpen(); }

bool RtAudio::isStreamRunning() const { return _v5->isStreamRunning(); }

long RtAudio::getStreamLatency() {
    CallScope scope(this);
    try {
        return _v5->getStreamLatency();
    } catch (const ::RtAudioError& e) {
        record(errorTypeFromV5(e.getType()), e.getMessage());
        return 0;
    }
}

const std::string RtAudio::getErrorText() { return _errorText; }

}  // namespace rtaudio6

#endif
