// One connection to the PulseAudio server (or PipeWire's PulseAudio server) over libpulse's
// asynchronous API: a threaded main loop of its own and one context on it.
//
// Threads: libpulse runs every callback on the loop's thread with the loop lock held. Code of
// ours that runs there only copies what it is told, sets flags and wakes whoever waits; it never
// calls into the application. Application threads take the loop lock (Lock) to make requests and
// wait for the answers with a deadline, so no call waits longer than it allows whatever the
// server does (stopped, dead, gone).
//
// The libpulse calls used here: pa_threaded_mainloop_{new,start,stop,free,lock,unlock,wait,
// signal,get_api,in_thread}, pa_context_{new_with_proplist,connect,disconnect,unref,get_state,
// set_state_callback,set_subscribe_callback,subscribe,get_server_info,get_sink_info_list,
// get_source_info_list,get_sink_info_by_index,get_source_info_by_index,rttime_new}, pa_operation_
// {get_state,cancel,unref}.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pulse {

using Clock = std::chrono::steady_clock;

// A sink or a source as the server describes it.
struct Device {
    bool sink = false;
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;         // the server's name ("x.monitor")
    std::string description;  // what users see ("Monitor of x")
    pa_sample_spec spec{};
    pa_channel_map map{};
    std::string activePort;  // empty when the device has no ports
    bool monitor = false;    // a source that monitors a sink
};

// The server's devices at one moment: sinks, then sources, each in the server's index order.
struct Snapshot {
    bool pipeWire = false;  // PipeWire's server, which names itself "PulseAudio (on PipeWire x.y.z)"
    std::string defaultSink;
    std::string defaultSource;
    std::vector<Device> devices;
};

Device deviceOf(const pa_sink_info& info);
Device deviceOf(const pa_source_info& info);

class Client {
public:
    // `name` is the application name the server shows for this connection.
    explicit Client(std::string name);
    // Disconnects and stops the loop. Never waits for the server.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The loop lock, held for as long as the object lives. Recursive on one thread.
    class Lock {
    public:
        explicit Lock(Client& client) : _loop(client._loop) { pa_threaded_mainloop_lock(_loop); }
        ~Lock() { pa_threaded_mainloop_unlock(_loop); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* _loop;
    };

    // With the lock held. Connects unless a connection is ready; a context that failed or was
    // refused is dropped and a new one made. False when no server answered by the deadline.
    bool connect(Clock::time_point deadline);
    // With the lock held: whether the context is ready now.
    bool ready() const;
    // With the lock held: the context (null before the first connect).
    pa_context* context() const { return _context; }
    pa_threaded_mainloop* loop() const { return _loop; }

    // With the lock held: waits until `done()` holds, the deadline passes or the context fails
    // (the last two give false). The lock is released while waiting. Anything the loop thread
    // changes for `done()` must end with wake().
    bool waitFor(const std::function<bool()>& done, Clock::time_point deadline);
    // With the lock held: waits for `op` to end (false at the deadline or on a failed context,
    // the operation then cancelled) and unrefs it. A null `op` gives false.
    bool finish(pa_operation* op, Clock::time_point deadline);
    // Wakes every waitFor; any thread, lock held or not.
    void wake();

    // With the lock held: the server's defaults, sinks and sources (connecting if need be), or
    // nothing when the server did not answer by the deadline.
    std::optional<Snapshot> list(Clock::time_point deadline);
    // With the lock held: one device by index, or nothing (gone, or no answer by the deadline).
    std::optional<Device> device(bool sink, std::uint32_t index, Clock::time_point deadline);

    // Called on the loop thread with the lock held, for every context state change of every
    // context this client makes; keep it short (copy, flag, wake). Set before connecting.
    std::function<void(pa_context_state_t)> onState;
    // Called on the loop thread with the lock held for each subscribed event (subscribe()).
    std::function<void(pa_subscription_event_type_t, std::uint32_t)> onEvent;
    // With the lock held and the context ready: asks for sink and source events. False unless
    // the server granted them by the deadline.
    bool subscribe(Clock::time_point deadline);

private:
    static void stateCallback(pa_context* context, void* self);
    void dropContext();

    std::string _name;
    pa_threaded_mainloop* _loop = nullptr;
    pa_context* _context = nullptr;
};

}  // namespace pulse
