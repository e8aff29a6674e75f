/*
 * Runs one libpulse context on a threaded main loop and turns its asynchronous requests into calls
 * that return by a deadline. Requests go through finish, which sleeps in waitFor until a callback
 * on the loop thread calls wake. The loop lock guards the context and whatever the callbacks
 * write, so apart from construction and destruction a caller must hold it. list connects on
 * demand, while device and subscribe need a context that is already ready. A context that fails or
 * misses its deadline while connecting is dropped, and the next connect builds a new one, which
 * has no subscription until subscribe is called again.
 */
#include "platform/pulse/PulseClient.hpp"

#include <cstring>
#include <stdexcept>

namespace pulse {

namespace {

pa_usec_t usecUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    // pa_usec_t is unsigned, so a deadline 5 µs in the past has to become 0: cast directly, -5
    // would turn into an enormous wait.
    return left > 0 ? static_cast<pa_usec_t>(left) : 0;
}

std::string text(const char* s) { return s ? s : ""; }

}  // namespace

namespace {
// What sinks and sources have in common; libpulse gives them separate record types.
template <typename Info>
Device common(const Info& info, bool sink) {
    Device d;
    d.sink = sink;
    d.index = info.index;
    d.name = text(info.name);
    // A null or empty description falls back to the name, so a device has text to show whenever
    // the server names it.
    d.description = info.description && *info.description ? info.description : d.name;
    d.spec = info.sample_spec;
    d.map = info.channel_map;
    if (info.active_port && info.active_port->name) d.activePort = info.active_port->name;
    return d;
}
}  // namespace

Device deviceOf(const pa_sink_info& info) { return common(info, true); }

Device deviceOf(const pa_source_info& info) {
    Device d = common(info, false);
    d.monitor = info.monitor_of_sink != PA_INVALID_INDEX;
    return d;
}

Client::Client(std::string name) : _name(std::move(name)) {
    _loop = pa_threaded_mainloop_new();
    if (!_loop) throw std::runtime_error("pa_threaded_mainloop_new failed");
    if (pa_threaded_mainloop_start(_loop) < 0) {
        // The destructor does not run when a constructor throws, so the loop is freed by hand
        // here.
        pa_threaded_mainloop_free(_loop);
        throw std::runtime_error("pa_threaded_mainloop_start failed");
    }
}

// The context goes first, under the lock, because the loop thread may still be using it. The lock
// must be released before the stop, which joins the loop thread: that thread needs the lock to
// finish.
Client::~Client() {
    {
        Lock lock(*this);
        dropContext();
    }
    pa_threaded_mainloop_stop(_loop);
    pa_threaded_mainloop_free(_loop);
}

void Client::stateCallback(pa_context* context, void* self) {
    auto* client = static_cast<Client*>(self);
    if (client->onState) client->onState(pa_context_get_state(context));
    client->wake();
}

// The callbacks are cleared before the disconnect, which itself changes the state: otherwise
// onState would be told of a drop made on our own side. Does nothing without a context, so callers
// need not check.
void Client::dropContext() {
    if (!_context) return;
    pa_context_set_state_callback(_context, nullptr, nullptr);
    pa_context_set_subscribe_callback(_context, nullptr, nullptr);
    pa_context_disconnect(_context);
    pa_context_unref(_context);
    _context = nullptr;
}

bool Client::ready() const { return _context && pa_context_get_state(_context) == PA_CONTEXT_READY; }

// Wakes every waiting thread, so each has to test its own condition again. The 0 keeps the loop
// from blocking until a waiter acknowledges the signal.
void Client::wake() { pa_threaded_mainloop_signal(_loop, 0); }

// Sleeps until done() holds, the deadline passes or the context fails. The wait releases the loop
// lock and takes it back, so other threads and callbacks can change the state meanwhile. A
// condition that already holds gives true even when the deadline is past.
bool Client::waitFor(const std::function<bool()>& done, Clock::time_point deadline) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    // The loop's wait has no timeout: a timer on the loop wakes us at the deadline.
    struct Timer {
        Client* client;
        bool expired = false;
    } timer{this};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(_loop);
    timeval when;
    pa_timeval_add(pa_gettimeofday(&when), usecUntil(deadline));
    pa_time_event* event = api->time_new(
        api, &when,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
            auto* t = static_cast<Timer*>(data);
            t->expired = true;
            t->client->wake();
        },
        &timer);
    bool result = false;
    for (;;) {
        // Tested before the timer, so an answer that arrives together with the deadline still
        // counts as success.
        if (done()) {
            result = true;
            break;
        }
        // Without a timer nothing would bound the sleep, so a failed time_new ends the wait at
        // once.
        if (timer.expired || !event) break;
        if (_context && !PA_CONTEXT_IS_GOOD(pa_context_get_state(_context))) break;
        pa_threaded_mainloop_wait(_loop);
    }
    // The event points at the local timer and must not outlive this call.
    if (event) api->time_free(event);
    return result;
}

bool Client::finish(pa_operation* op, Clock::time_point deadline) {
    // libpulse returns null when it cannot issue a request, so callers may pass its result on
    // unchecked.
    if (!op) return false;
    pa_operation_set_state_callback(
        op, [](pa_operation*, void* self) { static_cast<Client*>(self)->wake(); }, this);
    const bool done = waitFor([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, deadline);
    // A cancelled operation never calls its callback: whatever it would have written may go.
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_set_state_callback(op, nullptr, nullptr);
    // When the connection is lost the operation is cancelled: the wait then succeeds, since it no
    // longer runs, but no answer came. DONE means only that the server answered, so callers check
    // the answer itself.
    const bool ok = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return ok;
}

bool Client::connect(Clock::time_point deadline) {
    if (_context && !PA_CONTEXT_IS_GOOD(pa_context_get_state(_context))) dropContext();
    if (!_context) {
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, _name.c_str());
        _context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(_loop), _name.c_str(), props);
        pa_proplist_free(props);
        if (!_context) return false;
        pa_context_set_state_callback(_context, &Client::stateCallback, this);
        // The server comes from the client configuration (PULSE_SERVER, client.conf); a
        // library never starts a sound server of its own.
        if (pa_context_connect(_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            dropContext();
            return false;
        }
    }
    // The wait gives up the lock, so another thread may drop the context meanwhile. The null test
    // ends the wait then, and ready() below turns it into a failure.
    waitFor([this] { return !_context || pa_context_get_state(_context) == PA_CONTEXT_READY; }, deadline);
    if (ready()) return true;
    // Refused, failed or not answering (a stopped server accepts the socket and says nothing):
    // the next attempt starts afresh.
    dropContext();
    return false;
}

std::optional<Snapshot> Client::list(Clock::time_point deadline) {
    if (!connect(deadline)) return std::nullopt;
    struct Query {
        Snapshot snapshot;
        bool failed = false;
        std::vector<Device> sinks, sources;
    } q;
    auto* serverCb = +[](pa_context*, const pa_server_info* info, void* data) {
        auto* query = static_cast<Query*>(data);
        if (!info) {
            query->failed = true;
            return;
        }
        query->snapshot.pipeWire = info->server_name && std::strstr(info->server_name, "PipeWire");
        // Null while the server has no default device (the instant its last sink went).
        query->snapshot.defaultSink = text(info->default_sink_name);
        query->snapshot.defaultSource = text(info->default_source_name);
    };
    auto* sinkCb = +[](pa_context*, const pa_sink_info* info, int eol, void* data) {
        auto* query = static_cast<Query*>(data);
        if (eol < 0) query->failed = true;
        else if (info) query->sinks.push_back(deviceOf(*info));
    };
    auto* sourceCb = +[](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* query = static_cast<Query*>(data);
        if (eol < 0) query->failed = true;
        else if (info) query->sources.push_back(deviceOf(*info));
    };
    // All three requests are sent before the first wait, so they overlap and share one deadline
    // rather than adding up three.
    pa_operation* ops[] = {pa_context_get_server_info(_context, serverCb, &q),
                           pa_context_get_sink_info_list(_context, sinkCb, &q),
                           pa_context_get_source_info_list(_context, sourceCb, &q)};
    bool ok = true;
    // finish stands left of && so that an earlier failure cannot skip it: an operation left
    // running would later write into q, which is gone once this returns.
    for (pa_operation* op : ops) ok = finish(op, deadline) && ok;  // every one is ended here
    if (!ok || q.failed) return std::nullopt;
    // Sinks and sources are gathered apart and joined here: 2 sinks and 3 sources give positions 0
    // to 1 and 2 to 4.
    q.snapshot.devices = std::move(q.sinks);
    for (auto& d : q.sources) q.snapshot.devices.push_back(std::move(d));
    return std::move(q.snapshot);
}

// Empty when there is no ready connection, the request fails or the index is unknown. In the last
// case the operation still completes, but its callback gets no record and found stays empty.
std::optional<Device> Client::device(bool sink, std::uint32_t index, Clock::time_point deadline) {
    if (!ready()) return std::nullopt;
    std::optional<Device> found;
    pa_operation* op = nullptr;
    if (sink) {
        op = pa_context_get_sink_info_by_index(
            _context, index,
            [](pa_context*, const pa_sink_info* info, int, void* data) {
                if (info) *static_cast<std::optional<Device>*>(data) = deviceOf(*info);
            },
            &found);
    } else {
        op = pa_context_get_source_info_by_index(
            _context, index,
            [](pa_context*, const pa_source_info* info, int, void* data) {
                if (info) *static_cast<std::optional<Device>*>(data) = deviceOf(*info);
            },
            &found);
    }
    if (!finish(op, deadline)) return std::nullopt;
    return found;
}

bool Client::subscribe(Clock::time_point deadline) {
    if (!ready()) return false;
    // Installed before the request, so that an event arriving right behind the server's answer
    // finds its handler. onEvent runs on the loop thread with the lock held, and so must not wait
    // on the loop.
    pa_context_set_subscribe_callback(
        _context,
        [](pa_context*, pa_subscription_event_type_t event, uint32_t index, void* self) {
            auto* client = static_cast<Client*>(self);
            if (client->onEvent) client->onEvent(event, index);
        },
        this);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE);
    // A refused subscription ends its operation as a granted one does: only the answer tells.
    bool granted = false;
    pa_operation* op = pa_context_subscribe(
        _context, mask, [](pa_context*, int success, void* data) { *static_cast<bool*>(data) = success != 0; },
        &granted);
    return finish(op, deadline) && granted;
}

}  // namespace pulse
