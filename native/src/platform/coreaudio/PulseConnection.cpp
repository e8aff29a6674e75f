// The process's one PulseAudio connection: a threaded main loop whose context subscribes to
// sink and source events and feeds the PropertyHub. Every hub call from the connection runs
// on the main-loop thread with the loop lock held; that thread is where listeners run. When
// the server goes, the thread ends; the next call frees the connection and makes a new one.
#include "platform/coreaudio/CoreAudio.hpp"
#include "platform/coreaudio/PropertyHub.hpp"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <mutex>

using coreaudio_standin::DeviceFormat;
using coreaudio_standin::DeviceKey;
using coreaudio_standin::PropertyHub;

namespace {

// How long the first call of the process (or the first after the server went away) waits for
// a server before it reports kAudioHardwareNotRunningError.
constexpr pa_usec_t kConnectTimeoutUsec = 3 * PA_USEC_PER_SEC;

PropertyHub& hub() { return coreaudio_standin::processHub(); }

enum class State { Connecting, Ready, Failed };

struct Connection {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    std::atomic<State> state{State::Connecting};
    bool reconnection = false;  // a connection was ready before this one
    int pendingLists = 0;       // initial sink and source listings still running (loop lock)
    bool timedOut = false;      // (loop lock)
};

std::mutex g_connect_mutex;          // serialises connecting and tearing down
Connection* g_connection = nullptr;  // under g_connect_mutex
bool g_connected_before = false;     // under g_connect_mutex

// Set on the loop thread by every callback: a listener calling back in is on that thread.
// libpulse also calls the state callback on the connecting thread, which must stay unmarked.
thread_local Connection* t_loop_connection = nullptr;

Connection* enter(void* userdata) {
    auto* c = static_cast<Connection*>(userdata);
    if (pa_threaded_mainloop_in_thread(c->loop)) t_loop_connection = c;
    return c;
}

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

// One of the two initial listings ended. The connection is ready once both have. After a
// reconnection the system object's listeners are still there: they hear of the new list once.
void listingDone(Connection* c, int eol) {
    if (eol < 0) {  // the server refused the listing: treat like a lost connection
        pa_context_disconnect(c->context);
        return;
    }
    if (--c->pendingLists > 0) return;
    c->state = State::Ready;
    if (c->reconnection) hub().deviceListChanged();
    pa_threaded_mainloop_signal(c->loop, 0);
}

void onSinkListed(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* c = enter(userdata);
    if (info) seen(*info, false);
    else listingDone(c, eol);
}

void onSourceListed(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* c = enter(userdata);
    if (info) seen(*info, false);
    else listingDone(c, eol);
}

// Replies to by-index queries; eol < 0 means the device went before we asked: nothing to do.
void onSinkInfo(pa_context*, const pa_sink_info* info, int, void* userdata) {
    enter(userdata);
    if (info) seen(*info, true);
}

void onSourceInfo(pa_context*, const pa_source_info* info, int, void* userdata) {
    enter(userdata);
    if (info) seen(*info, true);
}

void unref(pa_operation* op) {
    if (op) pa_operation_unref(op);
}

void onSubscription(pa_context* context, pa_subscription_event_type_t event, uint32_t index, void* userdata) {
    enter(userdata);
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
        unref(pa_context_get_sink_info_by_index(context, index, onSinkInfo, userdata));
    else
        unref(pa_context_get_source_info_by_index(context, index, onSourceInfo, userdata));
}

void onContextState(pa_context* context, void* userdata) {
    auto* c = enter(userdata);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY: {
            pa_context_set_subscribe_callback(context, onSubscription, c);
            unref(pa_context_subscribe(context, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE),
                                       nullptr, nullptr));
            c->pendingLists = 2;
            unref(pa_context_get_sink_info_list(context, onSinkListed, c));
            unref(pa_context_get_source_info_list(context, onSourceListed, c));
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: {
            const bool wasReady = c->state == State::Ready;
            c->state = State::Failed;
            if (wasReady) hub().clearDevices();
            pa_threaded_mainloop_signal(c->loop, 0);
            // Nothing more can happen on this connection: end the loop's thread now (the next
            // call frees the rest), so no idle thread is left behind.
            pa_mainloop_api* api = pa_threaded_mainloop_get_api(c->loop);
            api->quit(api, 0);
            break;
        }
        default: break;
    }
}

void onConnectTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* c = static_cast<Connection*>(userdata);
    c->timedOut = true;
    pa_threaded_mainloop_signal(c->loop, 0);
}

void tearDown(Connection* c) {
    if (c->loop) pa_threaded_mainloop_stop(c->loop);  // joins the thread if it still runs
    if (c->context) {
        pa_context_set_state_callback(c->context, nullptr, nullptr);
        pa_context_set_subscribe_callback(c->context, nullptr, nullptr);
        pa_context_disconnect(c->context);
        pa_context_unref(c->context);
    }
    if (c->loop) pa_threaded_mainloop_free(c->loop);
    delete c;
}

// Returns a ready connection, or null after at most kConnectTimeoutUsec. Caller holds
// g_connect_mutex and is not the loop thread.
Connection* connect(bool reconnection) {
    auto* c = new Connection();
    c->reconnection = reconnection;
    c->loop = pa_threaded_mainloop_new();
    if (!c->loop) {
        tearDown(c);
        return nullptr;
    }
    c->context = pa_context_new(pa_threaded_mainloop_get_api(c->loop), "pellucast device notifications");
    if (!c->context) {
        tearDown(c);
        return nullptr;
    }
    pa_context_set_state_callback(c->context, onContextState, c);
    // The server comes from the client configuration (PULSE_SERVER, client.conf); never
    // autospawn one: notifications should not start a sound server.
    if (pa_context_connect(c->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(c->loop) < 0) {
        tearDown(c);
        return nullptr;
    }
    pa_threaded_mainloop_lock(c->loop);
    pa_time_event* timer = pa_context_rttime_new(c->context, pa_rtclock_now() + kConnectTimeoutUsec, onConnectTimeout, c);
    while (c->state == State::Connecting && !c->timedOut) pa_threaded_mainloop_wait(c->loop);
    if (timer) pa_threaded_mainloop_get_api(c->loop)->time_free(timer);
    const bool ready = c->state == State::Ready;
    pa_threaded_mainloop_unlock(c->loop);
    if (!ready) {
        tearDown(c);
        return nullptr;
    }
    return c;
}

// True if the server connection is up, connecting first if needed. On the loop thread (a
// listener calling in) it only reports: that thread can neither wait for itself nor join itself.
bool running() {
    if (t_loop_connection) return t_loop_connection->state == State::Ready;
    std::lock_guard lock(g_connect_mutex);
    Connection* c = g_connection;
    if (c && c->state == State::Ready) return true;
    if (c) {
        g_connection = nullptr;
        tearDown(c);
    }
    c = connect(g_connected_before);
    if (c) g_connected_before = true;
    g_connection = c;
    return c != nullptr;
}

}  // namespace

// The hub and the connection live for the whole process: listeners may run until the process
// ends, and a static destructor must not tear down a loop whose thread may still be calling
// into the virtual machine.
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
    return hub().removeListener(inObjectID, inAddress, inListener, inClientData);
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
