// The process's PulseAudio connection: a thread of its own runs a plain (unthreaded) main loop
// whose context subscribes to sink and source events and feeds the PropertyHub. Listeners run
// on that thread with no lock held: the loop has none, and no caller's lock is held while the
// thread works, so a listener may call back in or wait for a thread that does.
//
// When the server goes, the hub forgets its devices. While registrations exist the thread
// reconnects by itself, with a growing pause between attempts, and reports the list once the
// server is back; without registrations it ends, and the next call starts a new one.
#include "platform/coreaudio/CoreAudio.hpp"
#include "platform/coreaudio/PropertyHub.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using coreaudio_standin::DeviceFormat;
using coreaudio_standin::DeviceKey;
using coreaudio_standin::PropertyHub;

namespace {

// How long one connection attempt may take (connect and first listing) before the call that
// waits for it reports kAudioHardwareNotRunningError.
constexpr pa_usec_t kConnectTimeoutUsec = 3 * PA_USEC_PER_SEC;
// Pauses between reconnection attempts while listeners are registered.
constexpr std::chrono::milliseconds kFirstRetryDelay{100};
constexpr std::chrono::milliseconds kMaxRetryDelay{2000};

PropertyHub& hub() { return coreaudio_standin::processHub(); }

// What the connection thread shares with callers. Lives for the process: the thread may still
// be calling into the virtual machine when static destructors run.
struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool threadRunning = false;
    bool ready = false;        // the current connection has listed the server's devices
    bool retryNow = false;     // a caller waits for an attempt: skip the pause
    bool listenerGone = false; // a registration went: the pause checks whether any are left
    unsigned attempts = 0;     // attempts that ended without becoming ready, or connections lost
};

Shared& shared() {
    static Shared* const instance = new Shared();
    return *instance;
}

// Set on the connection thread: a listener calling in must not wait for its own thread.
thread_local bool t_on_connection_thread = false;

// One attempt's state; touched only on the connection thread.
struct Attempt {
    pa_mainloop_api* api = nullptr;
    pa_context* context = nullptr;
    pa_time_event* timer = nullptr;
    bool reconnection = false;  // a connection was ready before this one
    int pendingLists = 0;       // initial sink and source listings still running
    bool ready = false;
    bool ended = false;
};

DeviceFormat formatOf(const pa_sample_spec& spec, const pa_channel_map& map, const char* activePort) {
    DeviceFormat format;
    format.sampleRate = spec.rate;
    for (unsigned i = 0; i < map.channels; ++i) format.channelMap.push_back(int(map.map[i]));
    if (activePort) format.activePort = activePort;
    return format;
}

void seen(const pa_sink_info& i, bool notify) {
    hub().deviceSeen({DeviceKey::Kind::Sink, i.index},
                     formatOf(i.sample_spec, i.channel_map, i.active_port ? i.active_port->name : nullptr), notify);
}

void seen(const pa_source_info& i, bool notify) {
    hub().deviceSeen({DeviceKey::Kind::Source, i.index},
                     formatOf(i.sample_spec, i.channel_map, i.active_port ? i.active_port->name : nullptr), notify);
}

void freeTimer(Attempt* a) {
    if (!a->timer) return;
    a->api->time_free(a->timer);
    a->timer = nullptr;
}

// One of the two initial listings ended. The connection is ready once both have. After a
// reconnection the system object's listeners are still there: they hear of the new list once.
void listingDone(Attempt* a, int eol) {
    if (eol < 0) {  // the server refused the listing: treat like a lost connection
        a->ended = true;
        return;
    }
    if (--a->pendingLists > 0) return;
    freeTimer(a);
    a->ready = true;
    {
        Shared& s = shared();
        std::lock_guard lock(s.m);
        s.ready = true;
        s.cv.notify_all();
    }
    hub().listingFinished(a->reconnection);
}

void onSinkListed(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* a = static_cast<Attempt*>(userdata);
    if (info) seen(*info, false);
    else listingDone(a, eol);
}

void onSourceListed(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* a = static_cast<Attempt*>(userdata);
    if (info) seen(*info, false);
    else listingDone(a, eol);
}

// Replies to by-index queries; eol < 0 means the device went before we asked: nothing to do.
void onSinkInfo(pa_context*, const pa_sink_info* info, int, void*) {
    if (info) seen(*info, true);
}

void onSourceInfo(pa_context*, const pa_source_info* info, int, void*) {
    if (info) seen(*info, true);
}

void unref(pa_operation* op) {
    if (op) pa_operation_unref(op);
}

void onSubscription(pa_context* context, pa_subscription_event_type_t event, uint32_t index, void* userdata) {
    auto* a = static_cast<Attempt*>(userdata);
    const unsigned facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const unsigned type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility != PA_SUBSCRIPTION_EVENT_SINK && facility != PA_SUBSCRIPTION_EVENT_SOURCE) return;
    const bool sink = facility == PA_SUBSCRIPTION_EVENT_SINK;
    if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
        hub().deviceRemoved({sink ? DeviceKey::Kind::Sink : DeviceKey::Kind::Source, index});
        return;
    }
    // New or changed: fetch the device and let the hub compare. Replies come in request order,
    // so the hub sees each device's states in the order the server had them.
    if (sink)
        unref(pa_context_get_sink_info_by_index(context, index, onSinkInfo, a));
    else
        unref(pa_context_get_source_info_by_index(context, index, onSourceInfo, a));
}

void onContextState(pa_context* context, void* userdata) {
    auto* a = static_cast<Attempt*>(userdata);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            pa_context_set_subscribe_callback(context, onSubscription, a);
            unref(pa_context_subscribe(context, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE),
                                       nullptr, nullptr));
            a->pendingLists = 2;
            hub().listingStarted();
            unref(pa_context_get_sink_info_list(context, onSinkListed, a));
            unref(pa_context_get_source_info_list(context, onSourceListed, a));
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: a->ended = true; break;
        default: break;
    }
}

void onConnectTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* a = static_cast<Attempt*>(userdata);
    if (!a->ready) a->ended = true;
}

// Connects once and serves the connection until it ends. Returns whether it became ready.
bool serve(pa_mainloop* loop, bool reconnection) {
    Attempt a;
    a.reconnection = reconnection;
    a.api = pa_mainloop_get_api(loop);
    a.context = pa_context_new(a.api, "pellucast device notifications");
    if (!a.context) return false;
    pa_context_set_state_callback(a.context, onContextState, &a);
    // The server comes from the client configuration (PULSE_SERVER, client.conf); never
    // autospawn one: notifications should not start a sound server.
    if (pa_context_connect(a.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        a.timer = pa_context_rttime_new(a.context, pa_rtclock_now() + kConnectTimeoutUsec, onConnectTimeout, &a);
        while (!a.ended && pa_mainloop_iterate(loop, 1, nullptr) >= 0) {
        }
    }
    freeTimer(&a);
    pa_context_set_state_callback(a.context, nullptr, nullptr);
    pa_context_set_subscribe_callback(a.context, nullptr, nullptr);
    pa_context_disconnect(a.context);
    pa_context_unref(a.context);
    {
        Shared& s = shared();
        std::lock_guard lock(s.m);
        s.ready = false;
        ++s.attempts;
        s.cv.notify_all();
    }
    // Whatever this connection listed is gone with it, even from a listing that never
    // finished; listeners only knew of the devices of a ready connection.
    hub().connectionEnded(a.ready);
    return a.ready;
}

void connectionThread() {
    t_on_connection_thread = true;
    Shared& s = shared();
    pa_mainloop* loop = pa_mainloop_new();
    bool everReady = false;
    auto delay = kFirstRetryDelay;
    for (;;) {
        if (!loop || !serve(loop, everReady)) {
            if (!loop) {  // nothing to try with: report one failed attempt and end
                std::lock_guard lock(s.m);
                ++s.attempts;
                s.cv.notify_all();
            }
        } else {
            everReady = true;
            delay = kFirstRetryDelay;
        }
        std::unique_lock lock(s.m);
        auto wanted = [&] { return loop && (s.retryNow || hub().listenerCount() > 0); };
        if (wanted()) {
            // Pause before the next attempt, unless a caller is waiting for one; end early if
            // the last registration goes meanwhile.
            s.listenerGone = false;
            s.cv.wait_for(lock, delay, [&] { return s.retryNow || s.listenerGone; });
        }
        if (!wanted()) {
            s.threadRunning = false;
            s.retryNow = false;
            break;
        }
        if (!s.retryNow) delay = std::min(delay * 2, kMaxRetryDelay);
        s.retryNow = false;
    }
    if (loop) pa_mainloop_free(loop);
}

// True if the server connection is up; otherwise asks for an attempt now and waits for it.
// On the connection thread (a listener calling in) it only reports: that thread cannot wait
// for itself.
bool running() {
    Shared& s = shared();
    std::unique_lock lock(s.m);
    if (s.ready || t_on_connection_thread) return s.ready;
    const unsigned attempts = s.attempts;
    if (!s.threadRunning) {
        s.threadRunning = true;
        try {
            std::thread(connectionThread).detach();
        } catch (const std::system_error&) {
            s.threadRunning = false;
            return false;
        }
    } else {
        s.retryNow = true;
        s.cv.notify_all();
    }
    // An attempt ends within its own timeout; the margin covers a thread that is slow to run.
    s.cv.wait_for(lock, std::chrono::microseconds(kConnectTimeoutUsec) + std::chrono::seconds(2),
                  [&] { return s.ready || s.attempts != attempts; });
    return s.ready;
}

void registrationRemoved() {
    Shared& s = shared();
    std::lock_guard lock(s.m);
    s.listenerGone = true;
    s.cv.notify_all();
}

}  // namespace

// The hub lives for the whole process, like the connection: listeners may run until the
// process ends.
PropertyHub& coreaudio_standin::processHub() {
    static PropertyHub* const instance = new PropertyHub();
    return *instance;
}

extern "C" {

OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        AudioObjectPropertyListenerProc inListener, void* inClientData) {
    return hub().addListener(running(), inObjectID, inAddress, inListener, inClientData);
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                           AudioObjectPropertyListenerProc inListener, void* inClientData) {
    const OSStatus status = hub().removeListener(inObjectID, inAddress, inListener, inClientData);
    if (status == 0) registrationRemoved();
    return status;
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32, const void*, UInt32* outDataSize) {
    return hub().getPropertyDataSize(running(), inObjectID, inAddress, outDataSize);
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress, UInt32,
                                    const void*, UInt32* ioDataSize, void* outData) {
    return hub().getPropertyData(running(), inObjectID, inAddress, ioDataSize, outData);
}

}  // extern "C"
