#include "platform/rtaudio6/RtAudio6.hpp"

#if PELLUCAST_RTAUDIO_MAJOR < 6

#include <dlfcn.h>
#include <pulse/pulseaudio.h>
#include <rtaudio/rtaudio_c.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <mutex>
#include <new>
#include <thread>

// libpulse calls that librtaudio finds here instead of in libpulse (exports.map).
//
// Why librtaudio's references (pa_context_get_server_info@PULSE_0 and the others below) bind
// here: the dynamic linker looks them up in the global scope, then in the load group of the
// object that brought librtaudio in, breadth first. In the JVM that object is
// libnative-pellucast.so (dlopen, RTLD_LOCAL), which exports these symbols and precedes its own
// dependency libpulse; a test program exports them from the executable, which comes first in the
// global scope. An unversioned definition satisfies a versioned reference. It does not hold if
// libpulse was already in the global scope (a host that linked it or loaded it RTLD_GLOBAL) or
// librtaudio was loaded by someone else first; interposedForRtAudio() tells the first case, and
// list() falls back to checking the server for defaults then. This library's own calls of these
// names bind here as well and pass straight through.
//
// Called from libpulse's C callbacks (RtAudio asks from its context state callback): nothing
// may throw out of them.

namespace {

template <typename Fn>
Fn realPulse(const char* name) noexcept {
    void* pulse = dlopen("libpulse.so.0", RTLD_LAZY | RTLD_NOLOAD);
    return pulse ? reinterpret_cast<Fn>(dlvsym(pulse, name, "PULSE_0")) : nullptr;
}

// Whether `callback` is a function of librtaudio's own: an operation asked for with one is an
// operation of RtAudio's PulseAudio probe.
bool rtaudioCallback(const void* callback) noexcept {
    static const void* const rtaudioBase = [] {
        Dl_info info;
        return dladdr(reinterpret_cast<const void*>(&rtaudio_version), &info) ? info.dli_fbase : nullptr;
    }();
    Dl_info info;
    return rtaudioBase && callback && dladdr(callback, &info) && info.dli_fbase == rtaudioBase;
}

// RtAudio's probe asks for the server info and the sink and source lists, and drops the three
// operations it is handed without pa_operation_unref: each one, 88 bytes, would stay allocated
// for ever, in the middle of the heap that the probe's own context used, so the process grows by
// far more than that (a thousand capture open/close cycles, two probes each, by about 2 MiB
// rather than the half MiB the operations take). The context still holds
// its own reference until the operation is done or cancelled (at the latest when RtAudio frees
// the context), so releasing RtAudio's reference at once frees the operation then. RtAudio never
// reads what it is returned; a caller that keeps its operation (this library's own) passes a
// callback of its own and keeps its reference.
pa_operation* releasedForRtAudio(pa_operation* op, const void* callback) noexcept {
    if (op && rtaudioCallback(callback)) pa_operation_unref(op);
    return op;
}

}  // namespace

// RtAudio's PulseAudio probe (5.2 here, 6.0.1 alike) copies the server's default sink and
// source names into std::strings without a null check. libpulse gives null while the server has
// no default device, as in the instant after its last sink went, so a listing or a stream open
// that meets that instant crashes in strlen; no check of ours before the probe can close the
// window. RtAudio is given this function instead of libpulse's: the caller's callback gets a
// copy of the record with empty names in place of null ones, so RtAudio sees "no default".
extern "C" __attribute__((visibility("hidden"))) pa_operation* pellucast_server_info(pa_context* c,
                                                                                     pa_server_info_cb_t cb,
                                                                                     void* userdata) noexcept {
    using Fn = pa_operation* (*)(pa_context*, pa_server_info_cb_t, void*);
    static const Fn real = realPulse<Fn>("pa_context_get_server_info");
    if (!real) return nullptr;  // libpulse's callers read null as a failed call
    struct Forward {
        pa_server_info_cb_t cb;
        void* userdata;
    };
    Forward* forward;
    try {
        forward = new Forward{cb, userdata};
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    pa_operation* op = real(
        c,
        [](pa_context* context, const pa_server_info* info, void* data) {
            const auto* f = static_cast<Forward*>(data);
            if (!f->cb) return;
            if (!info) return f->cb(context, nullptr, f->userdata);
            pa_server_info copy = *info;
            if (!copy.default_sink_name) copy.default_sink_name = "";
            if (!copy.default_source_name) copy.default_source_name = "";
            f->cb(context, &copy, f->userdata);
        },
        forward);
    if (!op) {
        delete forward;
        return nullptr;
    }
    // Freed when the operation ends, answered or cancelled (a context torn down before the
    // answer never calls the callback). Neither RtAudio nor this library sets its own state
    // callback on this operation.
    pa_operation_set_state_callback(
        op,
        [](pa_operation* o, void* data) {
            if (pa_operation_get_state(o) != PA_OPERATION_RUNNING) delete static_cast<Forward*>(data);
        },
        forward);
    return releasedForRtAudio(op, reinterpret_cast<const void*>(cb));
}

// The exported name is an alias, so that the library can still tell its own definition from
// whichever one the dynamic linker bound the name to.
extern "C" __attribute__((visibility("default"), alias("pellucast_server_info"))) pa_operation*
pa_context_get_server_info(pa_context* c, pa_server_info_cb_t cb, void* userdata) noexcept;

extern "C" __attribute__((visibility("default"))) pa_operation* pa_context_get_sink_info_list(
    pa_context* c, pa_sink_info_cb_t cb, void* userdata) noexcept {
    using Fn = pa_operation* (*)(pa_context*, pa_sink_info_cb_t, void*);
    static const Fn real = realPulse<Fn>("pa_context_get_sink_info_list");
    return real ? releasedForRtAudio(real(c, cb, userdata), reinterpret_cast<const void*>(cb)) : nullptr;
}

extern "C" __attribute__((visibility("default"))) pa_operation* pa_context_get_source_info_list(
    pa_context* c, pa_source_info_cb_t cb, void* userdata) noexcept {
    using Fn = pa_operation* (*)(pa_context*, pa_source_info_cb_t, void*);
    static const Fn real = realPulse<Fn>("pa_context_get_source_info_list");
    return real ? releasedForRtAudio(real(c, cb, userdata), reinterpret_cast<const void*>(cb)) : nullptr;
}

namespace rtaudio6 {

namespace {

// The object whose call is running on this application thread, and the stream whose callback
// last ran on this host audio thread: 5.2's error callback is a plain function, and these tell
// it where an error belongs. Initial-exec TLS is a fixed slot, so touching it on a host audio
// thread allocates nothing even when the library was loaded with dlopen.
thread_local RtAudio* tl_caller __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local RtAudio::StreamTag* tl_streamTag __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local uint64_t tl_streamGeneration __attribute__((tls_model("initial-exec"))) = 0;

// A host thread may outlive the stream whose callback last ran on it (a host that runs every
// client on one thread), and 5.2 may report an error there later. So a thread keeps a tag and
// the generation it saw, never the object: tags are never freed, only reused, and a generation
// moves on when its stream closes, so a stale tag reaches no object.
std::mutex g_tagsMutex;
// Under g_tagsMutex; every tag is here or owned. Never destroyed: host threads may outlive
// static destruction.
std::vector<RtAudio::StreamTag*>& g_freeTags = *new std::vector<RtAudio::StreamTag*>();

// 5.2's PulseAudio back end keeps its device lists in static storage that every RtAudio object
// shares, unguarded: two listings (or a listing and an open, which reads the lists) on
// different objects at once would corrupt them. Application threads only.
std::mutex g_pulseProbeMutex;

constexpr auto kServerAnswerLimit = std::chrono::seconds(3);

// Whether librtaudio's pa_context_get_server_info is ours (see the top of this file). The
// lookup from this library uses the scope that librtaudio's was bound in when we loaded it.
bool interposedForRtAudio() {
    static const bool interposed =
        dlsym(RTLD_DEFAULT, "pa_context_get_server_info") == reinterpret_cast<void*>(&pellucast_server_info);
    return interposed;
}

// Whether 5.2's PulseAudio back end may be asked for its devices. It answers with the devices
// of its last successful query when it cannot reach the server (even on a new object), so the
// server is asked first, for at most kServerAnswerLimit: a server that accepts the connection
// but never answers (stopped) would otherwise hold the listing until libpulse gives up.
// With requireDefaults (only when the null-name guard above is not in effect) a server with no
// default sink or source is not listable either; that narrows the crash window, never closes it.
bool pulseServerListable(bool requireDefaults) {
    struct Query {
        bool done = false;
        bool listable = false;
        bool requireDefaults;
    } query;
    query.requireDefaults = requireDefaults;
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return false;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "pellucast-device-list");
    if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + kServerAnswerLimit;
        pa_operation* op = nullptr;
        while (!query.done) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (!PA_CONTEXT_IS_GOOD(state)) break;
            if (state == PA_CONTEXT_READY && !op) {
                op = pa_context_get_server_info(
                    context,
                    [](pa_context*, const pa_server_info* info, void* data) {
                        auto* q = static_cast<Query*>(data);
                        auto named = [](const char* name) { return name && *name; };
                        q->listable = info && (!q->requireDefaults ||
                                               (named(info->default_sink_name) && named(info->default_source_name)));
                        q->done = true;
                    },
                    &query);
                if (!op) break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop) < 0 ||
                pa_mainloop_dispatch(loop) < 0)
                break;
        }
        if (op) {
            pa_operation_cancel(op);
            pa_operation_unref(op);
        }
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
      _api(fromV5(_v5->getCurrentApi())) {
    std::lock_guard lock(g_tagsMutex);
    if (g_freeTags.empty()) {
        _tag = new StreamTag();
    } else {
        _tag = g_freeTags.back();
        g_freeTags.pop_back();
    }
    _tag->owner = this;
}

RtAudio::~RtAudio() {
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
        return;
    }
    // A stream's error on its host thread: the stream is still open (5.2 closes a stream only
    // after its thread stopped calling back), unless the generation moved on.
    const StreamTag* tag = tl_streamTag;
    if (tag && tag->generation.load(std::memory_order_acquire) == tl_streamGeneration) {
        tag->owner->onStreamThreadError(errorTypeFromV5(type), text);
    } else {
        std::cerr << '\n' << text << "\n\n" << std::flush;
    }
}

// Host audio thread: no lock, no allocation; only the user's callback does the work.
int RtAudio::trampoline(void* out, void* in, unsigned int frames, double time, RtAudioStreamStatus status,
                        void* self) {
    auto* audio = static_cast<RtAudio*>(self);
    tl_streamTag = audio->_tag;
    tl_streamGeneration = audio->_tag->generation.load(std::memory_order_relaxed);
    if (audio->_connectionLost.load(std::memory_order_relaxed)) return 2;  // abort
    return audio->_callback(out, in, frames, time, status, audio->_userData);
}

void RtAudio::list() {
    const bool pulse = _api == LINUX_PULSE;
    if (pulse && !pulseServerListable(!interposedForRtAudio())) {
        _listed.clear();
        return;
    }
    // With a stream open, 5.2 reports a listing's errors (a device gone between the count and
    // its info is INVALID_USE on JACK and ALSA) through the stream's error callback, and aborts
    // the running stream first. The lister has no stream and no callback: its errors throw.
    const bool streamOpen = _v5->isStreamOpen();
    if (streamOpen && !_lister) _lister = std::make_unique<::RtAudio>(toV5(_api));
    ::RtAudio& v5 = streamOpen ? *_lister : *_v5;

    std::unique_lock<std::mutex> pulseLock(g_pulseProbeMutex, std::defer_lock);
    if (pulse) pulseLock.lock();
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
        bool refused = _api == UNIX_JACK && count == 0;
        for (unsigned int i = 0; i < count; ++i) {
            try {
                infos[i] = v5.getDeviceInfo(i);
            } catch (const ::RtAudioError&) {
                // gone since the count: left unprobed and nameless, so skipped below
            }
            if (_api == UNIX_JACK && !infos[i].probed) refused = true;
        }
        if (!refused || attempt == 3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10 << attempt));  // 10 to 40 ms
    }

    std::vector<Listed> listed;
    listed.reserve(infos.size());
    std::map<std::string, unsigned int> seen;
    for (unsigned int i = 0; i < infos.size(); ++i) {
        const ::RtAudio::DeviceInfo& v = infos[i];
        if (!v.probed && v.name.empty()) continue;  // gone since the count (PulseAudio: an index it no longer has)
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
    if (streamOpen && _api == LINUX_ALSA) {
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

bool RtAudio::lookUp(StreamParameters* in, ::RtAudio::StreamParameters& out, const char* which,
                     unsigned int sampleRate) {
    for (const auto& l : _listed) {
        if (l.info.ID == in->deviceId) {
            // 5.2's PulseAudio back end opens at any rate, and the server does not cope with the
            // absurd ones: at 1 Hz a capture stream's close leaves the server hung, a playback
            // stream's close waits for minutes. Only the rates the device lists are opened.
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
    if (outputParameters && !lookUp(outputParameters, out5, "output", sampleRate)) return _lastError;
    if (inputParameters && !lookUp(inputParameters, in5, "input", sampleRate)) return _lastError;

    _callback = callback;
    _userData = userData;
    _connectionLost.store(false, std::memory_order_relaxed);
    _streamDevices.clear();
    if (outputParameters) _streamDevices.push_back(outputParameters->deviceId);
    if (inputParameters) _streamDevices.push_back(inputParameters->deviceId);
    // 5.2's open lists the devices again and reads the PulseAudio back end's shared lists.
    std::unique_lock<std::mutex> pulseLock(g_pulseProbeMutex, std::defer_lock);
    if (_api == LINUX_PULSE) pulseLock.lock();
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
    const bool wasOpen = _v5->isStreamOpen();
    // 5.2's PulseAudio close does not check for an open stream: after an open that failed once
    // it had made its stream handle (the server refused the stream) it joins a thread that was
    // never started, and crashes. Nothing is open, so there is nothing to close.
    if (!wasOpen && _api == LINUX_PULSE) return;
    try {
        _v5->closeStream();
    } catch (const ::RtAudioError& e) {
        record(errorTypeFromV5(e.getType()), e.getMessage());
    }
    // The stream's thread has stopped calling back; any host thread that it ran on is stale now.
    if (wasOpen) _tag->generation.fetch_add(1, std::memory_order_release);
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
