#include "platform/pulse/PulseBackend.hpp"

#if PELLUCAST_RTAUDIO_MAJOR < 6

#include <pthread.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

namespace rtaudio6 {

namespace {

using pulse::Clock;
using namespace std::chrono_literals;

// How long a listing or an open may wait for the server before giving up.
constexpr auto kServerTimeout = 3s;
// How long start and the latency query wait for an answer: past it they go on without one.
constexpr auto kShortTimeout = 500ms;
// The oldest server timing the streams' latency is extrapolated from before they ask for another.
constexpr pa_usec_t kTimingAgeUs = 100'000;

// RtAudio's PulseAudio back end offers these rates on every device; the server resamples.
const std::vector<unsigned int> kSampleRates = {8000, 16000, 22050, 32000, 44100, 48000, 96000, 192000};

struct WireFormat {
    pa_sample_format_t pa = PA_SAMPLE_INVALID;
    std::size_t userBytes = 0;  // one sample as the callback sees it
    std::size_t wireBytes = 0;  // one sample as the server gets it
};

// The server has no signed 8-bit nor 64-bit float samples: those go as unsigned 8-bit and
// 32-bit float, converted on the stream's thread.
WireFormat wireFormat(RtAudioFormat format) {
    switch (format) {
        case RTAUDIO_SINT8: return {PA_SAMPLE_U8, 1, 1};
        case RTAUDIO_SINT16: return {PA_SAMPLE_S16LE, 2, 2};
        case RTAUDIO_SINT24: return {PA_SAMPLE_S24LE, 3, 3};
        case RTAUDIO_SINT32: return {PA_SAMPLE_S32LE, 4, 4};
        case RTAUDIO_FLOAT32: return {PA_SAMPLE_FLOAT32LE, 4, 4};
        case RTAUDIO_FLOAT64: return {PA_SAMPLE_FLOAT32LE, 8, 4};
        default: return {};
    }
}

std::string paError(pa_context* context) {
    return context ? pa_strerror(pa_context_errno(context)) : "no connection";
}

}  // namespace

// A stream and its thread. The thread holds a reference of its own: a callback that closes its
// own stream leaves the thread to finish on its own.
struct PulseBackend::Stream {
    pulse::Client* client = nullptr;
    pa_stream* pa = nullptr;  // touched with the loop lock held
    bool playback = false;
    RtAudioCallback callback = nullptr;
    void* userData = nullptr;
    RtAudioFormat format = 0;
    unsigned int frames = 0;
    unsigned int rate = 0;
    std::size_t samplesPerPeriod = 0;
    std::size_t userPeriodBytes = 0;
    std::size_t wirePeriodBytes = 0;
    WireFormat wire;
    bool converts = false;  // the server gets another sample format than the callback's
    // Playback: the period the callback fills, and (when converting) its server form. Capture:
    // what came in, and (when converting) the period in the callback's form.
    std::vector<std::uint8_t> userBuffer;
    std::vector<std::uint8_t> wireBuffer;
    std::size_t wireFilled = 0;
    // Capture: the bytes of wireBuffer that no callback has had yet, for getStreamLatency.
    std::atomic<std::size_t> held{0};
    pa_buffer_attr attr{};  // as the server granted it
    // Capture: the most that may wait in libpulse; what comes past it is dropped here.
    std::size_t keep = 0;
    std::uint64_t framesDone = 0;
    pa_operation* timing = nullptr;  // the timing update asked for last, touched with the loop lock held

    sem_t wake;  // posted from the loop thread: the server wants data, has data, or changed state
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    std::atomic<bool> lost{false};  // the server or the device went: the stream cannot go on
    std::atomic<bool> underflow{false};
    std::atomic<bool> overflow{false};
    std::thread thread;
    ReportFn report = nullptr;
    void* owner = nullptr;

    Stream() { sem_init(&wake, 0, 0); }
    ~Stream() { sem_destroy(&wake); }

    void post() { sem_post(&wake); }  // async-signal safe: no lock, no allocation
    // libpulse or the server refused a call the stream needs: it cannot go on, and run() says so.
    bool fail() {
        lost.store(true, std::memory_order_relaxed);
        return false;
    }
    void run();
    bool pump();     // one step of the loop; false to end
    bool latencyNow(long* frames);
    void askTiming();
    void waitWake();
    // The period in the server's / the callback's form: the same bytes unless `converts`.
    const std::uint8_t* toWire();
    std::uint8_t* fromWire(std::uint8_t* wireBytes);
};

// Loop thread, lock held: only flags and a semaphore post.
namespace {
void onRequest(pa_stream*, std::size_t, void* data) { static_cast<PulseBackend::Stream*>(data)->post(); }
void onUnderflow(pa_stream*, void* data) {
    auto* s = static_cast<PulseBackend::Stream*>(data);
    s->underflow.store(true, std::memory_order_relaxed);
}
void onOverflow(pa_stream*, void* data) {
    auto* s = static_cast<PulseBackend::Stream*>(data);
    s->overflow.store(true, std::memory_order_relaxed);
}
void onStreamState(pa_stream* stream, void* data) {
    auto* s = static_cast<PulseBackend::Stream*>(data);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) s->lost.store(true, std::memory_order_relaxed);
    s->post();
    s->client->wake();
}
void onEvent(pa_stream*, const char*, pa_proplist*, void* data) { static_cast<PulseBackend::Stream*>(data)->post(); }

// Loop lock held. Lets go of a stream whose Stream is about to be freed: none of its callbacks
// may run again, and the server drops it without draining. libpulse refuses to disconnect a
// stream the server has not answered yet (an open that timed out) and keeps it in the context,
// so such a stream is disconnected as soon as it is ready.
void release(pa_stream* stream) {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream, nullptr, nullptr);
    pa_stream_set_moved_callback(stream, nullptr, nullptr);
    pa_stream_set_suspended_callback(stream, nullptr, nullptr);
    pa_stream_set_event_callback(stream, nullptr, nullptr);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_CREATING) {
        pa_stream_set_state_callback(
            stream,
            [](pa_stream* late, void*) {
                if (pa_stream_get_state(late) == PA_STREAM_READY) pa_stream_disconnect(late);
            },
            nullptr);
    } else if (state == PA_STREAM_READY) {
        pa_stream_disconnect(stream);
    }
    pa_stream_unref(stream);
}
}  // namespace

void PulseBackend::Stream::waitWake() {
    // A period, at least 5 ms and at most 100 ms: long enough not to spin while a suspended
    // device asks for nothing, short enough to see a stop at once.
    const long ns = std::clamp<long>(static_cast<long>(frames * 1'000'000'000ull / std::max(rate, 1u)), 5'000'000L,
                                     100'000'000L);
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += ns;
    until.tv_sec += until.tv_nsec / 1'000'000'000L;
    until.tv_nsec %= 1'000'000'000L;
    while (sem_clockwait(&wake, CLOCK_MONOTONIC, &until) == -1 && errno == EINTR) {
    }
}

const std::uint8_t* PulseBackend::Stream::toWire() {
    const std::uint8_t* in = userBuffer.data();
    if (!converts) return in;
    std::uint8_t* out = wireBuffer.data();
    if (format == RTAUDIO_SINT8) {
        for (std::size_t i = 0; i < samplesPerPeriod; ++i) out[i] = static_cast<std::uint8_t>(in[i] ^ 0x80u);
    } else {  // FLOAT64
        for (std::size_t i = 0; i < samplesPerPeriod; ++i) {
            double d;
            std::memcpy(&d, in + i * 8, 8);
            const float f = static_cast<float>(d);
            std::memcpy(out + i * 4, &f, 4);
        }
    }
    return out;
}

std::uint8_t* PulseBackend::Stream::fromWire(std::uint8_t* in) {
    if (!converts) return in;
    std::uint8_t* out = userBuffer.data();
    if (format == RTAUDIO_SINT8) {
        for (std::size_t i = 0; i < samplesPerPeriod; ++i) out[i] = static_cast<std::uint8_t>(in[i] ^ 0x80u);
    } else {  // FLOAT64
        for (std::size_t i = 0; i < samplesPerPeriod; ++i) {
            float f;
            std::memcpy(&f, in + i * 4, 4);
            const double d = f;
            std::memcpy(out + i * 8, &d, 8);
        }
    }
    return out;
}

// The stream's own thread: the callback runs here with no lock held. After start it allocates
// nothing (every buffer is sized at the open); the loop lock is held only around the server's
// calls. It never waits longer than a period for the server, so a stop is seen at once.
void PulseBackend::Stream::run() {
    while (!stop.load(std::memory_order_acquire) && pump()) {
    }
    running.store(false, std::memory_order_release);
    if (lost.load(std::memory_order_relaxed) && !stop.load(std::memory_order_acquire) && report)
        report(owner, RTAUDIO_DEVICE_DISCONNECT, "RtApiPulse: the stream's device or server went away.");
}

// Loop lock held. libpulse extrapolates the latency from the server's last timing and asks for a
// new one only now and then: a capture stream's first timing, from a null sink's monitor in the
// sink's first, long block, was 550 ms off and stood for more than a second, and so did the
// latency of every block meanwhile. So the stream asks for a new one itself (without waiting for
// the answer) once the last is kTimingAgeUs old.
void PulseBackend::Stream::askTiming() {
    if (timing) {
        if (pa_operation_get_state(timing) == PA_OPERATION_RUNNING) return;
        pa_operation_unref(timing);
        timing = nullptr;
    }
    const pa_timing_info* info = pa_stream_get_timing_info(pa);
    if (info && pa_timeval_age(&info->timestamp) < kTimingAgeUs) return;
    timing = pa_stream_update_timing_info(pa, nullptr, nullptr);
}

// Loop lock held. The server's figure, in frames (signed): for playback, how long a frame written
// now waits to be played; for capture, how long ago the next frame to be read was captured.
bool PulseBackend::Stream::latencyNow(long* frames) {
    askTiming();
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(pa, &usec, &negative) < 0) return false;
    const long f = static_cast<long>(usec * rate / PA_USEC_PER_SEC);
    *frames = negative ? -f : f;
    return true;
}

bool PulseBackend::Stream::pump() {
    long latency = 0;
    if (playback) {
        std::size_t writable = 0;
        bool timed = false;
        {
            pulse::Client::Lock lock(*client);
            if (lost.load(std::memory_order_relaxed) || !PA_STREAM_IS_GOOD(pa_stream_get_state(pa))) return false;
            writable = pa_stream_writable_size(pa);
            timed = latencyNow(&latency);
        }
        if (timed) publishCallbackLatency(latency);
        if (writable == static_cast<std::size_t>(-1)) return fail();
        if (writable < wirePeriodBytes) {
            waitWake();
            return true;
        }
        const RtAudioStreamStatus status = underflow.exchange(false, std::memory_order_relaxed) ? RTAUDIO_OUTPUT_UNDERFLOW : 0;
        const int result =
            callback(userBuffer.data(), nullptr, frames, static_cast<double>(framesDone) / rate, status, userData);
        if (stop.load(std::memory_order_acquire)) return false;  // closed meanwhile (perhaps by the callback)
        framesDone += frames;
        if (result == 2) return false;  // abort: what it wrote is not played
        const std::uint8_t* bytes = toWire();
        {
            pulse::Client::Lock lock(*client);
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(pa))) return false;
            if (pa_stream_write(pa, bytes, wirePeriodBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return fail();
        }
        return result == 0;
    }

    bool full = false;
    bool timed = false;
    {
        pulse::Client::Lock lock(*client);
        if (lost.load(std::memory_order_relaxed) || !PA_STREAM_IS_GOOD(pa_stream_get_state(pa))) return false;
        // A stream that fell behind (a callback that took long) drops the oldest of what waits in
        // libpulse until no more than `keep` does, so it does not keep the delay for ever. Audio
        // is lost here and nowhere else, so the next callback's RTAUDIO_INPUT_OVERFLOW tells of
        // every loss and of nothing else; a gap in the server's stream is no loss.
        for (std::size_t backlog = pa_stream_readable_size(pa); backlog != static_cast<std::size_t>(-1) && backlog > keep;
             backlog = pa_stream_readable_size(pa)) {
            const void* data = nullptr;
            std::size_t n = 0;
            if (pa_stream_peek(pa, &data, &n) < 0) return fail();
            if (n == 0) break;
            if (data) overflow.store(true, std::memory_order_relaxed);
            pa_stream_drop(pa);
        }
        while (!full && pa_stream_readable_size(pa) > 0) {
            const void* data = nullptr;
            std::size_t n = 0;
            if (pa_stream_peek(pa, &data, &n) < 0) return fail();
            if (n == 0) break;
            const std::size_t room = wireBuffer.size() - wireFilled;
            if (n > room && wireFilled >= wirePeriodBytes) break;  // left in libpulse until the callbacks make room
            const std::size_t take = std::min(n, room);
            if (take < n && data) overflow.store(true, std::memory_order_relaxed);  // larger than all the room
            if (data) std::memcpy(wireBuffer.data() + wireFilled, data, take);
            else std::memset(wireBuffer.data() + wireFilled, 0, take);  // a hole in the server's stream
            wireFilled += take;
            held.store(wireFilled, std::memory_order_relaxed);
            pa_stream_drop(pa);
            full = wireFilled == wireBuffer.size();
        }
        timed = latencyNow(&latency);
    }
    if (wireFilled < wirePeriodBytes) {
        waitWake();
        return true;
    }
    std::size_t offset = 0;
    int result = 0;
    const std::size_t wireFrameBytes = wirePeriodBytes / frames;
    while (wireFilled - offset >= wirePeriodBytes && result == 0) {
        std::uint8_t* block = fromWire(wireBuffer.data() + offset);
        offset += wirePeriodBytes;
        // What came in after this block's last frame is older news than the server's figure.
        if (timed) publishCallbackLatency(latency + static_cast<long>((wireFilled - offset) / wireFrameBytes));
        held.store(wireFilled - offset, std::memory_order_relaxed);
        const RtAudioStreamStatus status = overflow.exchange(false, std::memory_order_relaxed) ? RTAUDIO_INPUT_OVERFLOW : 0;
        result = callback(nullptr, block, frames, static_cast<double>(framesDone) / rate, status, userData);
        framesDone += frames;
        if (stop.load(std::memory_order_acquire)) return false;
    }
    std::memmove(wireBuffer.data(), wireBuffer.data() + offset, wireFilled - offset);
    wireFilled -= offset;
    return result == 0;
}

PulseBackend::PulseBackend(ReportFn report, void* owner)
    : _report(report), _owner(owner), _client(std::make_unique<pulse::Client>("pellucast")) {}

PulseBackend::~PulseBackend() { closeStream(); }

RtAudioErrorType PulseBackend::record(RtAudioErrorType type, const std::string& text) {
    // A call reports its first error, or its first warning when nothing failed.
    if (_lastError == RTAUDIO_NO_ERROR || (_lastError == RTAUDIO_WARNING && type != RTAUDIO_WARNING)) {
        _lastError = type;
        _errorText = text;
    }
    if (_report) _report(_owner, type, text);
    return type;
}

void PulseBackend::list() {
    std::optional<pulse::Snapshot> snapshot;
    {
        pulse::Client::Lock lock(*_client);
        snapshot = _client->list(Clock::now() + kServerTimeout);
    }
    _listed.clear();
    if (!snapshot) return;  // no server, or one that does not answer: no devices
    _pipeWire = snapshot->pipeWire;
    for (const pulse::Device& d : snapshot->devices) {
        unsigned int& id = _ids[{d.sink, d.name}];
        if (id == 0) id = _nextId++;
        Listed l;
        l.serverName = d.name;
        l.sink = d.sink;
        RtAudio::DeviceInfo& info = l.info;
        info.ID = id;
        info.name = d.description;
        (d.sink ? info.outputChannels : info.inputChannels) = d.spec.channels;
        info.isDefaultOutput = d.sink && d.name == snapshot->defaultSink;
        info.isDefaultInput = !d.sink && d.name == snapshot->defaultSource;
        info.sampleRates = kSampleRates;
        info.currentSampleRate = d.spec.rate;
        info.preferredSampleRate = d.spec.rate;
        info.nativeFormats = RTAUDIO_SINT16 | RTAUDIO_SINT24 | RTAUDIO_SINT32 | RTAUDIO_FLOAT32;
        _listed.push_back(std::move(l));
    }
}

const PulseBackend::Listed* PulseBackend::find(unsigned int id) const {
    for (const auto& l : _listed) {
        if (l.info.ID == id) return &l;
    }
    return nullptr;
}

std::vector<unsigned int> PulseBackend::getDeviceIds() {
    list();
    std::vector<unsigned int> ids;
    ids.reserve(_listed.size());
    for (const auto& l : _listed) ids.push_back(l.info.ID);
    return ids;
}

RtAudio::DeviceInfo PulseBackend::getDeviceInfo(unsigned int deviceId) const {
    const Listed* l = find(deviceId);
    return l ? l->info : RtAudio::DeviceInfo{};
}

RtAudioErrorType PulseBackend::openStream(RtAudio::StreamParameters* outputParameters,
                                          RtAudio::StreamParameters* inputParameters, RtAudioFormat format,
                                          unsigned int sampleRate, unsigned int* bufferFrames,
                                          RtAudioCallback callback, void* userData,
                                          RtAudio::StreamOptions* options) {
    if (_stream) return record(RTAUDIO_INVALID_USE, "RtApi::openStream: a stream is already open!");
    if (!outputParameters && !inputParameters)
        return record(RTAUDIO_INVALID_USE, "RtApi::openStream: input and output StreamParameters structures are both NULL!");
    if (outputParameters && inputParameters)
        return record(RTAUDIO_INVALID_USE, "RtApiPulse::openStream: a stream plays or records, not both.");
    const bool playback = outputParameters != nullptr;
    const char* which = playback ? "output" : "input";
    RtAudio::StreamParameters& p = playback ? *outputParameters : *inputParameters;
    if (p.nChannels < 1)
        return record(RTAUDIO_INVALID_USE, std::string("RtApi::openStream: a non-NULL ") + which +
                                               " StreamParameters structure cannot have an nChannels value less than one.");
    const WireFormat wire = wireFormat(format);
    if (wire.pa == PA_SAMPLE_INVALID)
        return record(RTAUDIO_INVALID_PARAMETER, "RtApi::openStream: 'format' parameter value is undefined.");
    if (!callback) return record(RTAUDIO_INVALID_USE, "RtApi::openStream: no callback.");

    // Devices may have come or gone since they were listed: find them by id in a fresh list.
    list();
    const Listed* device = find(p.deviceId);
    if (!device || device->sink != playback)
        return record(RTAUDIO_INVALID_USE, std::string("RtAudio::openStream: no ") + which + " device with id " +
                                               std::to_string(p.deviceId) + ".");
    // Only the rates a device lists are opened: the server does not cope with absurd ones (at
    // 1 Hz a capture stream's close leaves it hung).
    const auto& rates = device->info.sampleRates;
    if (std::find(rates.begin(), rates.end(), sampleRate) == rates.end())
        return record(RTAUDIO_INVALID_PARAMETER, std::string("RtAudio::openStream: the ") + which +
                                                     " device does not support a sample rate of " +
                                                     std::to_string(sampleRate) + ".");
    // More channels than the device has would be remixed by the server; RtAudio refuses them.
    const unsigned int deviceChannels = playback ? device->info.outputChannels : device->info.inputChannels;
    if (p.nChannels > deviceChannels || p.nChannels > PA_CHANNELS_MAX || p.firstChannel != 0)
        return record(RTAUDIO_SYSTEM_ERROR, std::string("PulseAudio: unsupported number of ") + which + " channels.");

    auto s = std::make_shared<Stream>();
    s->client = _client.get();
    s->playback = playback;
    s->callback = callback;
    s->userData = userData;
    s->format = format;
    s->frames = std::max(*bufferFrames, 1u);
    s->rate = sampleRate;
    s->wire = wire;
    s->samplesPerPeriod = static_cast<std::size_t>(s->frames) * p.nChannels;
    s->userPeriodBytes = s->samplesPerPeriod * wire.userBytes;
    s->wirePeriodBytes = s->samplesPerPeriod * wire.wireBytes;
    s->converts = wire.userBytes != wire.wireBytes || format == RTAUDIO_SINT8;
    // Capture keeps what came in until whole periods are delivered: room for a burst of a
    // quarter of a second, and at least 8 periods.
    const std::size_t wireFrameBytes = static_cast<std::size_t>(p.nChannels) * wire.wireBytes;
    const std::size_t captureBytes = std::max<std::size_t>(8 * s->wirePeriodBytes, (sampleRate / 4) * wireFrameBytes);
    if (playback || s->converts) s->userBuffer.assign(s->userPeriodBytes, 0);
    if (!playback || s->converts) s->wireBuffer.assign(playback ? s->wirePeriodBytes : captureBytes, 0);
    s->report = _report;
    s->owner = _owner;

    const pa_sample_spec spec{wire.pa, sampleRate, static_cast<uint8_t>(p.nChannels)};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, p.nChannels, PA_CHANNEL_MAP_DEFAULT);
    pa_buffer_attr attr;
    // Capture: libpulse may hold twice what the stream keeps waiting there, so that it never
    // drops audio itself (silently: the server's overflow event is for playback only) before
    // the stream's thread drops what is past `keep` and says so.
    attr.maxlength = playback ? static_cast<uint32_t>(-1) : static_cast<uint32_t>(2 * s->wireBuffer.size());
    // With PA_STREAM_ADJUST_LATENCY both servers run the device at (tlength - 2 minreq) / 2. With
    // minreq a period that is zero: PipeWire then takes minreq, a period, as its quantum, which
    // is what we want; PulseAudio runs the device at its minimum (half a millisecond on a null
    // sink), waking two thousand times a second, and the device's other streams (a loopback)
    // underrun. So on PulseAudio minreq is half a period, and the device runs at half a period.
    // The stream's thread writes whole periods, which PulseAudio's default prebuf (tlength -
    // minreq + a frame) would then never let start: it starts at one period.
    const bool halfPeriodRequests = playback && !_pipeWire;
    attr.tlength = playback ? static_cast<uint32_t>(2 * s->wirePeriodBytes) : static_cast<uint32_t>(-1);
    attr.prebuf = halfPeriodRequests ? static_cast<uint32_t>(s->wirePeriodBytes) : static_cast<uint32_t>(-1);
    attr.minreq = halfPeriodRequests ? static_cast<uint32_t>(std::max<std::size_t>(1, s->frames / 2) * wireFrameBytes)
                  : playback         ? static_cast<uint32_t>(s->wirePeriodBytes)
                                     : static_cast<uint32_t>(-1);
    attr.fragsize = playback ? static_cast<uint32_t>(-1) : static_cast<uint32_t>(s->wirePeriodBytes);
    // Not monotonic: the latency follows the server's timing when it steps back, rather than a
    // stream time held at its highest.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                      PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_NOT_MONOTONIC |
                                                      PA_STREAM_START_CORKED);
    const std::string name = options && !options->streamName.empty() ? options->streamName
                                                                     : (playback ? "Playback" : "Capture");

    pulse::Client::Lock lock(*_client);
    const auto deadline = Clock::now() + kServerTimeout;
    if (!_client->connect(deadline))
        return record(RTAUDIO_SYSTEM_ERROR, "RtApiPulse::probeDeviceOpen: error connecting to the PulseAudio server.");
    s->pa = pa_stream_new(_client->context(), name.c_str(), &spec, &map);
    if (!s->pa)
        return record(RTAUDIO_SYSTEM_ERROR,
                      std::string("RtApiPulse::probeDeviceOpen: error creating the stream: ") + paError(_client->context()) + ".");
    Stream* raw = s.get();
    pa_stream_set_state_callback(s->pa, onStreamState, raw);
    pa_stream_set_moved_callback(s->pa, [](pa_stream*, void* data) { static_cast<Stream*>(data)->post(); }, raw);
    pa_stream_set_suspended_callback(s->pa, [](pa_stream*, void* data) { static_cast<Stream*>(data)->post(); }, raw);
    pa_stream_set_event_callback(s->pa, onEvent, raw);
    int connected;
    if (playback) {
        pa_stream_set_write_callback(s->pa, onRequest, raw);
        pa_stream_set_underflow_callback(s->pa, onUnderflow, raw);
        connected = pa_stream_connect_playback(s->pa, device->serverName.c_str(), &attr, flags, nullptr, nullptr);
    } else {
        pa_stream_set_read_callback(s->pa, onRequest, raw);
        pa_stream_set_overflow_callback(s->pa, onOverflow, raw);
        connected = pa_stream_connect_record(s->pa, device->serverName.c_str(), &attr, flags);
    }
    pa_stream* stream = s->pa;
    const bool ready = connected == 0 && _client->waitFor(
                                             [stream] {
                                                 const auto state = pa_stream_get_state(stream);
                                                 return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
                                             },
                                             deadline) &&
                       pa_stream_get_state(stream) == PA_STREAM_READY;
    if (!ready) {
        const std::string why = paError(_client->context());
        release(stream);
        return record(RTAUDIO_SYSTEM_ERROR, std::string("RtApiPulse::probeDeviceOpen: error connecting ") + which +
                                                " to PulseAudio server: " + why + ".");
    }
    s->keep = s->wireBuffer.size();
    if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream)) {
        s->attr = *granted;
        // A server that grants libpulse less room (both give at most 4 MiB) keeps it twice what waits.
        s->keep = std::min<std::size_t>(s->keep, granted->maxlength / 2);
    }
    // The stream's thread writes whole periods, each once the server asks for one; a server that
    // holds less than a period of playback (both keep at most 4 MiB) never asks. A shorter period
    // is the caller's to choose: a queued buffer is never cut to fit.
    if (playback && s->attr.tlength > 0 && s->attr.tlength < s->wirePeriodBytes) {
        const std::string held = std::to_string(s->attr.tlength / wireFrameBytes);
        release(stream);
        return record(RTAUDIO_INVALID_PARAMETER, "RtApiPulse::probeDeviceOpen: the server holds at most " + held +
                                                     " frames of playback, less than a period of " +
                                                     std::to_string(s->frames) + " frames.");
    }
    _stream = std::move(s);
    return RTAUDIO_NO_ERROR;
}

RtAudioErrorType PulseBackend::startStream() {
    if (!_stream) return record(RTAUDIO_INVALID_USE, "RtApiPulse::startStream(): the stream is not open!");
    Stream& s = *_stream;
    if (s.lost.load(std::memory_order_relaxed))
        return record(RTAUDIO_DEVICE_DISCONNECT, "RtAudio::startStream: the stream lost its connection to the server.");
    if (s.running.load(std::memory_order_acquire))
        return record(RTAUDIO_WARNING, "RtApiPulse::startStream(): the stream is already running!");
    if (s.thread.joinable()) s.thread.join();  // ended by its callback's return value
    {
        pulse::Client::Lock lock(*_client);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s.pa)))
            return record(RTAUDIO_DEVICE_DISCONNECT, "RtAudio::startStream: the stream lost its connection to the server.");
        // A refusal is the start's error. A server too slow to answer in time still gets the
        // uncork, and the stream's thread waits for its requests anyway.
        bool uncorked = false;
        pa_operation* op = pa_stream_cork(
            s.pa, 0, [](pa_stream*, int success, void* data) { *static_cast<bool*>(data) = success != 0; }, &uncorked);
        if (!op)
            return record(RTAUDIO_SYSTEM_ERROR,
                          "RtApiPulse::startStream(): error starting the stream: " + paError(_client->context()) + ".");
        const bool answered = _client->finish(op, Clock::now() + kShortTimeout);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s.pa)))
            return record(RTAUDIO_DEVICE_DISCONNECT, "RtAudio::startStream: the stream lost its connection to the server.");
        if (answered && !uncorked)
            return record(RTAUDIO_SYSTEM_ERROR, "RtApiPulse::startStream(): the server refused to start the stream: " +
                                                    paError(_client->context()) + ".");
    }
    s.running.store(true, std::memory_order_release);
    try {
        s.thread = std::thread([stream = _stream] {
            pthread_setname_np(pthread_self(), stream->playback ? "pellucast-play" : "pellucast-rec");
            stream->run();
        });
    } catch (const std::system_error& e) {
        s.running.store(false, std::memory_order_release);
        return record(RTAUDIO_THREAD_ERROR, std::string("RtApiPulse::startStream(): error creating the stream thread: ") + e.what());
    }
    return RTAUDIO_NO_ERROR;
}

void PulseBackend::closeStream() {
    if (!_stream) return;
    std::shared_ptr<Stream> s = std::move(_stream);
    s->stop.store(true, std::memory_order_release);
    s->post();
    if (s->thread.joinable()) {
        // A callback that closes its own stream: its thread ends by itself when it returns.
        if (s->thread.get_id() == std::this_thread::get_id()) s->thread.detach();
        else s->thread.join();
    }
    s->running.store(false, std::memory_order_release);
    pulse::Client::Lock lock(*_client);
    // Not drained: the server drops what it holds, and nothing here waits for its answer.
    if (s->timing) pa_operation_unref(s->timing);
    s->timing = nullptr;
    release(s->pa);
    s->pa = nullptr;
}

bool PulseBackend::isStreamOpen() const { return _stream != nullptr; }

bool PulseBackend::isStreamRunning() const {
    return _stream && _stream->running.load(std::memory_order_acquire) && !_stream->lost.load(std::memory_order_relaxed);
}

long PulseBackend::getStreamLatency() {
    if (!_stream) {
        record(RTAUDIO_INVALID_USE, "RtApi:: a stream is not open!");
        return 0;
    }
    Stream& s = *_stream;
    const std::size_t wireFrameBytes = s.wirePeriodBytes / s.frames;
    // What the buffers hold at most, when the server has no timing to tell yet.
    const long estimate = static_cast<long>((s.playback ? s.attr.tlength : s.attr.fragsize) / wireFrameBytes);
    pulse::Client::Lock lock(*_client);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s.pa))) return 0;
    pa_usec_t usec = 0;
    int negative = 0;
    // The server's timing of now, not libpulse's extrapolation of an older one (which on a null
    // sink's first, long block was hundreds of milliseconds off); a server that does not answer
    // in time leaves the last one.
    _client->finish(pa_stream_update_timing_info(s.pa, nullptr, nullptr), Clock::now() + kShortTimeout);
    if (pa_stream_get_latency(s.pa, &usec, &negative) < 0) return std::max(estimate, 1L);
    const long server = static_cast<long>(usec * s.rate / PA_USEC_PER_SEC);
    // Playback: what the server has of the stream and has not played; none in an underrun.
    if (s.playback) return negative ? 0 : server;
    // Capture: what the device has captured and the callback has not had yet, in the server and
    // libpulse, then on the stream's thread. From a monitor the server's part is negative while
    // the monitor has sent what its sink is still to play.
    return (negative ? -server : server) + static_cast<long>(s.held.load(std::memory_order_relaxed) / wireFrameBytes);
}

}  // namespace rtaudio6

#endif
