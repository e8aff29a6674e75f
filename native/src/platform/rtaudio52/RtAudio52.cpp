#include "platform/rtaudio52/RtAudio52.hpp"

#if PELLUCAST_RTAUDIO_MAJOR < 6

#include <jack/jack.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>

namespace rtaudio6 {

namespace {

// The object whose call is running on this application thread, and the stream whose callback
// last ran on this host audio thread: 5.2's error callback is a plain function, and these tell
// it where an error belongs. Initial-exec TLS is a fixed slot, so touching it on a host audio
// thread allocates nothing even when the library was loaded with dlopen.
thread_local RtAudio52* t_caller __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local RtAudio52::StreamTag* t_streamTag __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local uint64_t t_streamGeneration __attribute__((tls_model("initial-exec"))) = 0;

// A host thread may outlive the stream whose callback last ran on it (a host that runs every
// client on one thread), and 5.2 may report an error there later. So a thread keeps a tag and
// the generation it saw, never the object: tags are never freed, only reused, and a generation
// moves on when its stream closes, so a stale tag reaches no object.
std::mutex g_tagsMutex;
// Under g_tagsMutex; every tag is here or owned. Never destroyed: host threads may outlive
// static destruction.
std::vector<RtAudio52::StreamTag*>& g_freeTags = *new std::vector<RtAudio52::StreamTag*>();

// 5.2 keeps an open stream's JACK client in its private handle, whose first member it is in
// 5.2.0. Member pointers named through derived classes reach the two protected members that
// lead there; the classes are never made.
constexpr bool kKnownJackHandle = std::string_view(RTAUDIO_VERSION) == "5.2.0";

struct V5Access : ::RtAudio {
    static ::RtApi* api(::RtAudio& audio) { return audio.*(&V5Access::rtapi_); }
};

struct V5ApiAccess : ::RtApi {
    static void* streamHandle(::RtApi& api) { return (api.*(&V5ApiAccess::stream_)).apiHandle; }
};

jack_client_t* jackClientOf(::RtAudio& audio) {
    if constexpr (!kKnownJackHandle) {
        return nullptr;
    } else {
        void* handle = V5ApiAccess::streamHandle(*V5Access::api(audio));
        return handle ? *static_cast<jack_client_t**>(handle) : nullptr;
    }
}

}  // namespace

class RtAudio52::CallScope {
public:
    explicit CallScope(RtAudio52* self) : _previous(t_caller) {
        t_caller = self;
        self->_lastError = RTAUDIO_NO_ERROR;
    }
    ~CallScope() { t_caller = _previous; }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    RtAudio52* _previous;
};

RtAudio52::RtAudio52(std::unique_ptr<::RtAudio> v5, ReportFn report, void* owner)
    : _report(report), _owner(owner), _v5(std::move(v5)), _api(RtAudio::fromV5(_v5->getCurrentApi())) {
    std::lock_guard lock(g_tagsMutex);
    if (g_freeTags.empty()) {
        _tag = new StreamTag();  // never freed, only pooled: a host thread may hold it for ever
    } else {
        _tag = g_freeTags.back();
        g_freeTags.pop_back();
    }
    _tag->owner = this;
}

RtAudio52::~RtAudio52() {
    // 5.2 would close an open stream in its destructor, where an error could only terminate.
    if (_v5->isStreamOpen()) closeStream();
    _tag->generation.fetch_add(1, std::memory_order_release);
    std::lock_guard lock(g_tagsMutex);
    try {
        g_freeTags.push_back(_tag);
    } catch (const std::bad_alloc&) {
        // The tag stays allocated and unused: a host thread may still hold it.
    }
}

void RtAudio52::report(RtAudioErrorType type, const std::string& text) { _report(_owner, type, text); }

void RtAudio52::record(RtAudioErrorType type, const std::string& text) {
    // A call reports its first error, or its first warning when nothing failed.
    if (_lastError == RTAUDIO_NO_ERROR || (_lastError == RTAUDIO_WARNING && type != RTAUDIO_WARNING)) {
        _lastError = type;
        _errorText = text;
    }
    report(type, text);
}

void RtAudio52::onStreamThreadError(RtAudioErrorType type, const std::string& text) { report(type, text); }

void RtAudio52::onV5Error(::RtAudioError::Type type, const std::string& text) {
    if (RtAudio52* self = t_caller) {
        self->record(errorTypeFromV5(type), text);
        return;
    }
    // A stream's error on its host thread: the stream is still open (5.2 closes a stream only
    // after its thread stopped calling back), unless the generation moved on.
    const StreamTag* tag = t_streamTag;
    if (tag && tag->generation.load(std::memory_order_acquire) == t_streamGeneration) {
        tag->owner->onStreamThreadError(errorTypeFromV5(type), text);
    } else {
        std::cerr << '\n' << text << "\n\n" << std::flush;
    }
}

// Host audio thread: no lock, no allocation; only the user's callback does the work.
int RtAudio52::trampoline(void* out, void* in, unsigned int frames, double time, RtAudioStreamStatus status,
                          void* self) {
    auto* audio = static_cast<RtAudio52*>(self);
    t_streamTag = audio->_tag;
    t_streamGeneration = audio->_tag->generation.load(std::memory_order_relaxed);
    return audio->_callback(out, in, frames, time, status, audio->_userData);
}

// 5.2's own shutdown handler closes the stream from a thread it starts, racing the
// application's calls on the object, and then writes to stderr on the thread that the close
// cancels: a cancel inside that write leaves stdio's lock held, and every later write to stderr
// in the process hangs. The client is not active until startStream, so the handler may still
// be replaced.
void RtAudio52::takeOverJackShutdown() {
    if (jack_client_t* client = jackClientOf(*_v5)) jack_on_shutdown(client, &RtAudio52::onJackShutdown, this);
}

// libjack's thread, once the server has gone or dropped the client; the client, and so this
// object, outlives it (closing the client joins it). The stream stops here and stays open until
// the application closes it, from its own thread.
void RtAudio52::onJackShutdown(void* self) {
    auto* audio = static_cast<RtAudio52*>(self);
    if (audio->_closing.load(std::memory_order_acquire)) return;
    // A close on another thread cancels this one; not in the middle of a report.
    int cancelState = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    audio->_serverGone.store(true, std::memory_order_release);
    audio->report(RTAUDIO_DEVICE_DISCONNECT, "RtApiJack: the JACK server shut the stream's client down.");
    pthread_setcancelstate(cancelState, nullptr);
}

void RtAudio52::list() {
    // With a stream open, 5.2 reports a listing's errors (a device gone between the count and
    // its info is INVALID_USE on JACK and ALSA) through the stream's error callback, and aborts
    // the running stream first. The lister has no stream and no callback: its errors throw.
    const bool streamOpen = _v5->isStreamOpen();
    if (streamOpen && !_lister) _lister = std::make_unique<::RtAudio>(RtAudio::toV5(_api));
    ::RtAudio& v5 = streamOpen ? *_lister : *_v5;

    // 5.2's JACK back end opens a client for the count and another for each device; a busy
    // server now and then refuses one ("Jack server not found or connection error"), which
    // would drop devices from the list or empty it. Such a listing is asked again, a few times.
    std::vector<::RtAudio::DeviceInfo> infos;
    for (int attempt = 0;; ++attempt) {
        unsigned int count = 0;
        try {
            count = v5.getDeviceCount();
        } catch (const ::RtAudioError& e) {
            report(errorTypeFromV5(e.getType()), e.getMessage());
        }
        infos.assign(count, {});
        bool refused = _api == RtAudio::UNIX_JACK && count == 0;
        for (unsigned int i = 0; i < count; ++i) {
            try {
                infos[i] = v5.getDeviceInfo(i);
            } catch (const ::RtAudioError&) {
                // gone since the count: left unprobed and nameless, so skipped below
            }
            if (_api == RtAudio::UNIX_JACK && !infos[i].probed) refused = true;
        }
        if (!refused || attempt == 3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10 << attempt));  // 10 to 40 ms
    }

    std::vector<Listed> listed;
    listed.reserve(infos.size());
    std::map<std::string, unsigned int> seen;
    for (unsigned int i = 0; i < infos.size(); ++i) {
        const ::RtAudio::DeviceInfo& v = infos[i];
        if (!v.probed && v.name.empty()) continue;  // gone since the count
        unsigned int& id = _ids[{v.name, seen[v.name]++}];
        if (id == 0) id = _nextId++;
        RtAudio::DeviceInfo d;
        d.ID = id;
        d.name = v.name;
        d.outputChannels = v.outputChannels;
        d.inputChannels = v.inputChannels;
        d.duplexChannels = v.duplexChannels;
        d.isDefaultOutput = v.isDefaultOutput;
        d.isDefaultInput = v.isDefaultInput;
        d.sampleRates = v.sampleRates;
        // 5.2 has no currentSampleRate. Its JACK back end gives the rate the server runs at as
        // the preferred rate, which is the rate the device runs at.
        d.currentSampleRate = v.preferredSampleRate;
        d.preferredSampleRate = v.preferredSampleRate;
        d.nativeFormats = v.nativeFormats;
        listed.push_back({i, std::move(d)});
    }
    if (streamOpen && _api == RtAudio::LINUX_ALSA) {
        // 5.2 cannot probe an ALSA device that a stream holds, and answers for it from what it
        // saved at the open; the lister cannot even do that. Keep what the last listing said.
        for (unsigned int id : _streamDevices) {
            auto has = [id](const Listed& l) { return l.info.ID == id; };
            if (std::none_of(listed.begin(), listed.end(), has)) {
                auto old = std::find_if(_listed.begin(), _listed.end(), has);
                if (old != _listed.end()) listed.push_back(*old);
            }
        }
    }
    _listed = std::move(listed);
}

std::vector<unsigned int> RtAudio52::getDeviceIds() {
    CallScope scope(this);
    list();
    std::vector<unsigned int> ids;
    ids.reserve(_listed.size());
    for (const auto& l : _listed) ids.push_back(l.info.ID);
    return ids;
}

RtAudio::DeviceInfo RtAudio52::getDeviceInfo(unsigned int deviceId) const {
    for (const auto& l : _listed) {
        if (l.info.ID == deviceId) return l.info;
    }
    return {};
}

bool RtAudio52::lookUp(StreamParameters* in, ::RtAudio::StreamParameters& out, const char* which,
                       unsigned int sampleRate) {
    for (const auto& l : _listed) {
        if (l.info.ID == in->deviceId) {
            // Only the rates the device lists are opened, as on PulseAudio.
            const auto& rates = l.info.sampleRates;
            if (!rates.empty() && std::find(rates.begin(), rates.end(), sampleRate) == rates.end()) {
                record(RTAUDIO_INVALID_PARAMETER, std::string("RtAudio::openStream: the ") + which +
                                                      " device does not support a sample rate of " +
                                                      std::to_string(sampleRate) + ".");
                return false;
            }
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

RtAudioErrorType RtAudio52::openStream(StreamParameters* outputParameters, StreamParameters* inputParameters,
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
    if (outputParameters && !lookUp(outputParameters, out5, "output", sampleRate)) return _lastError;
    if (inputParameters && !lookUp(inputParameters, in5, "input", sampleRate)) return _lastError;

    _callback = callback;
    _userData = userData;
    _streamDevices.clear();
    if (outputParameters) _streamDevices.push_back(outputParameters->deviceId);
    if (inputParameters) _streamDevices.push_back(inputParameters->deviceId);
    try {
        _v5->openStream(outputParameters ? &out5 : nullptr, inputParameters ? &in5 : nullptr, format, sampleRate,
                        bufferFrames, &RtAudio52::trampoline, this, options, &RtAudio52::onV5Error);
    } catch (const ::RtAudioError& e) {
        record(errorTypeFromV5(e.getType()), e.getMessage());
    }
    if (_api == RtAudio::UNIX_JACK && _v5->isStreamOpen())
        takeOverJackShutdown();
    return _lastError;
}

RtAudioErrorType RtAudio52::startStream() {
    CallScope scope(this);
    if (_serverGone.load(std::memory_order_acquire)) {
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

void RtAudio52::closeStream() {
    CallScope scope(this);
    const bool wasOpen = _v5->isStreamOpen();
    _closing.store(true, std::memory_order_release);
    try {
        _v5->closeStream();
    } catch (const ::RtAudioError& e) {
        record(errorTypeFromV5(e.getType()), e.getMessage());
    }
    _closing.store(false, std::memory_order_release);
    _serverGone.store(false, std::memory_order_relaxed);
    // The stream's thread has stopped calling back; any host thread that it ran on is stale now.
    if (wasOpen) _tag->generation.fetch_add(1, std::memory_order_release);
}

long RtAudio52::getStreamLatency() {
    CallScope scope(this);
    try {
        return _v5->getStreamLatency();
    } catch (const ::RtAudioError& e) {
        record(errorTypeFromV5(e.getType()), e.getMessage());
        return 0;
    }
}


bool RtAudio52::isStreamOpen() const { return _v5->isStreamOpen(); }

bool RtAudio52::isStreamRunning() const {
    return _v5->isStreamRunning() && !_serverGone.load(std::memory_order_acquire);
}

}  // namespace rtaudio6

#endif
