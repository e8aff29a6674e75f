// The process's PulseAudio connection for device notifications: a thread of its own keeps a
// PulseClient connection whose context subscribes to sink and source events, and feeds the
// PropertyHub. libpulse calls back on the client's loop thread with the loop lock held; there
// the events are only queued. This thread takes them and calls the hub (and through it the
// listeners) with no lock held, so a listener may call back in or wait for a thread that does.
//
// When the server goes, the hub forgets its devices. While registrations exist the thread
// reconnects by itself, with a growing pause between attempts, and reports the list once the
// server is back; without registrations it ends, and the next call starts a new one.
#include "platform/coreaudio/CoreAudio.hpp"
#include "platform/coreaudio/PropertyHub.hpp"
#include "platform/pulse/PulseClient.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

using coreaudio_standin::DeviceFormat;
using coreaudio_standin::DeviceKey;
using coreaudio_standin::PropertyHub;

namespace {

// How long one connection attempt may take (connect and first listing) before the call that
// waits for it reports kAudioHardwareNotRunningError; also the limit of each device query.
constexpr auto kConnectTimeout = std::chrono::seconds(3);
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
    bool tellingLoss = false;  // listeners are hearing of a loss: no attempt starts before they return
    unsigned attempts = 0;     // attempts that ended without becoming ready, or connections lost
};

Shared& shared() {
    static Shared* const instance = new Shared();
    return *instance;
}

// Set on the connection thread: a listener calling in must not wait for its own thread.
thread_local bool t_on_connection_thread = false;

void seen(const pulse::Device& d, bool notify) {
    DeviceFormat format;
    format.sampleRate = d.spec.rate;
    for (unsigned i = 0; i < d.map.channels; ++i) format.channelMap.push_back(int(d.map.map[i]));
    format.activePort = d.activePort;
    hub().deviceSeen({d.sink ? DeviceKey::Kind::Sink : DeviceKey::Kind::Source, d.index}, format, notify);
}

// Sink and source events, queued on the client's loop thread and taken by the connection thread.
struct Events {
    struct Event {
        pa_subscription_event_type_t type;
        std::uint32_t index;
    };
    std::mutex m;
    std::condition_variable cv;
    std::deque<Event> queue;
    bool lost = false;  // the context failed or the server went
};

void setReady(bool ready, bool tellingLoss = false) {
    Shared& s = shared();
    std::lock_guard lock(s.m);
    s.ready = ready;
    s.tellingLoss = tellingLoss;
    if (!ready) ++s.attempts;
    s.cv.notify_all();
}

// Connects once and serves the connection until it ends. Returns whether it became ready.
bool serve(bool reconnection) {
    Events events;  // outlives the client, whose loop thread queues into it
    pulse::Client client("pellucast device notifications");
    client.onEvent = [&events](pa_subscription_event_type_t type, std::uint32_t index) {
        const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        if (facility != PA_SUBSCRIPTION_EVENT_SINK && facility != PA_SUBSCRIPTION_EVENT_SOURCE) return;
        std::lock_guard lock(events.m);
        events.queue.push_back({type, index});
        events.cv.notify_one();
    };
    client.onState = [&events](pa_context_state_t state) {
        if (PA_CONTEXT_IS_GOOD(state)) return;
        std::lock_guard lock(events.m);
        events.lost = true;
        events.cv.notify_one();
    };

    std::optional<pulse::Snapshot> snapshot;
    {
        pulse::Client::Lock lock(client);
        const auto deadline = pulse::Clock::now() + kConnectTimeout;
        // Subscribed before the listing: nothing that changes meanwhile is missed.
        if (client.connect(deadline) && client.subscribe(deadline)) snapshot = client.list(deadline);
    }
    if (!snapshot) {
        setReady(false);
        hub().connectionEnded(false);
        return false;
    }
    hub().listingStarted();
    for (const pulse::Device& d : snapshot->devices) seen(d, false);
    setReady(true);
    hub().listingFinished(reconnection);

    for (;;) {
        std::deque<Events::Event> batch;
        bool lost;
        {
            std::unique_lock lock(events.m);
            events.cv.wait(lock, [&] { return events.lost || !events.queue.empty(); });
            batch.swap(events.queue);
            lost = events.lost;
        }
        for (const auto& e : batch) {
            const bool sink = (e.type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SINK;
            if ((e.type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
                hub().deviceRemoved({sink ? DeviceKey::Kind::Sink : DeviceKey::Kind::Source, e.index});
                continue;
            }
            // New or changed: fetch the device and let the hub compare. One at a time, so the
            // hub sees each device's states in the order the server had them. A device gone
            // before we asked gives nothing.
            std::optional<pulse::Device> device;
            {
                pulse::Client::Lock lock(client);
                device = client.device(sink, e.index, pulse::Clock::now() + kConnectTimeout);
            }
            if (device) seen(*device, true);
        }
        if (lost) break;
    }
    // Whatever this connection listed is gone with it; listeners knew of its devices. Marked down
    // first, so that a listener that calls in (or waits for a thread that does) hears so at once.
    setReady(false, true);
    hub().connectionEnded(true);
    {
        std::lock_guard lock(shared().m);
        shared().tellingLoss = false;
    }
    return true;
}

void connectionThread() {
    t_on_connection_thread = true;
    Shared& s = shared();
    bool everReady = false;
    auto delay = kFirstRetryDelay;
    for (;;) {
        bool ready = false;
        try {
            ready = serve(everReady);
        } catch (const std::exception&) {
            setReady(false);  // no loop to run a connection on: one failed attempt
        }
        if (ready) {
            everReady = true;
            delay = kFirstRetryDelay;
        }
        std::unique_lock lock(s.m);
        auto wanted = [&] { return s.retryNow || hub().listenerCount() > 0; };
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
}

// With `lock` on shared().m: true if the server connection is up; otherwise asks for an attempt
// now and waits for it. On the connection thread (a listener calling in) it only reports: that
// thread cannot wait for itself; nor can a thread that a listener hearing of a loss waits for.
bool running(std::unique_lock<std::mutex>& lock) {
    Shared& s = shared();
    if (s.ready || t_on_connection_thread || s.tellingLoss) return s.ready;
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
    s.cv.wait_for(lock, kConnectTimeout + std::chrono::seconds(2),
                  [&] { return s.ready || s.attempts != attempts; });
    return s.ready;
}

bool running() {
    std::unique_lock lock(shared().m);
    return running(lock);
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
    // Registered under the connection's lock: its thread cannot mark the server down and end,
    // for want of listeners, between the check and the registration.
    std::unique_lock lock(shared().m);
    const bool up = running(lock);
    return hub().addListener(up, inObjectID, inAddress, inListener, inClientData);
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
