// The PulseAudio back end's own goals, on whatever server PULSE_SERVER names (scripts/bench
// --report runs it on a private PulseAudio and a private PipeWire):
//  - what the server holds for a playing stream (its buffer plus the sink's latency, as the
//    server reports it; PipeWire reports none), beside the stream's own latency;
//  - 15 s of a steady 1 kHz tone played and recorded from the sink's monitor with every core
//    busy: gaps in the recording (silence, or a jump in the sine's phase);
//  - closeStream while the server is stopped (SIGSTOP), and closeStream of a capture on the
//    monitor of a suspended sink.
// The loopback latency itself is bench_output_latency.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/pulse/PulseClient.hpp"
#include "platform/rtaudio6/RtAudio6.hpp"

namespace {

using R6 = rtaudio6::RtAudio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kPi = 3.14159265358979323846;

bool needServer(benchmark::State& state) {
    if (std::getenv("PULSE_SERVER")) return true;
    state.SkipWithError("PULSE_SERVER is not set: run scripts/bench, which starts a private server");
    return false;
}

unsigned int defaultDevice(R6& audio, bool output) {
    for (unsigned int id : audio.getDeviceIds()) {
        const auto info = audio.getDeviceInfo(id);
        if (output ? info.isDefaultOutput : info.isDefaultInput) return id;
    }
    return 0;
}

std::string defaultSinkName() {
    pulse::Client client("pellucast bench");
    pulse::Client::Lock lock(client);
    auto snapshot = client.list(pulse::Clock::now() + 3s);
    return snapshot ? snapshot->defaultSink : "";
}

pid_t serverPid() {
    const std::string address = std::getenv("PULSE_SERVER");
    const std::string path = address.substr(address.find(':') + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    close(fd);
    return ok ? cred.pid : -1;
}

// A 1 kHz sine at 48 kHz stereo, continuous from callback to callback.
struct Tone {
    std::atomic<long long> frame{0};
};

int playTone(void* out, void*, unsigned int frames, double, rtaudio6::RtAudioStreamStatus, void* data) {
    auto* tone = static_cast<Tone*>(data);
    auto* samples = static_cast<int16_t*>(out);
    long long n = tone->frame.load(std::memory_order_relaxed);
    for (unsigned int i = 0; i < frames; ++i, ++n) {
        const auto v = static_cast<int16_t>(std::lround(8000.0 * std::sin(2 * kPi * 1000.0 * static_cast<double>(n % 48) / 48000.0)));
        samples[2 * i] = samples[2 * i + 1] = v;
    }
    tone->frame.store(n, std::memory_order_relaxed);
    return 0;
}

struct Recording {
    std::vector<int16_t> left;  // preallocated: the callback only writes
    std::atomic<std::size_t> used{0};
};

int record(void*, void* in, unsigned int frames, double, rtaudio6::RtAudioStreamStatus, void* data) {
    auto* r = static_cast<Recording*>(data);
    const auto* samples = static_cast<const int16_t*>(in);
    std::size_t used = r->used.load(std::memory_order_relaxed);
    for (unsigned int i = 0; i < frames && used < r->left.size(); ++i) r->left[used++] = samples[2 * i];
    r->used.store(used, std::memory_order_release);
    return 0;
}

int silence(void* out, void*, unsigned int frames, double, rtaudio6::RtAudioStreamStatus, void*) {
    if (out) std::memset(out, 0, frames * 4);
    return 0;
}

// Playback's server-held buffer, while a stream plays.
void BM_ServerHeldPlaybackBuffer(benchmark::State& state) {
    if (!needServer(state)) return;
    R6 player(R6::LINUX_PULSE);
    R6::StreamParameters out{defaultDevice(player, true), 2, 0};
    unsigned int frames = static_cast<unsigned int>(state.range(0));
    Tone tone;
    if (player.openStream(&out, nullptr, RTAUDIO_SINT16, 48000, &frames, playTone, &tone) != rtaudio6::RTAUDIO_NO_ERROR ||
        player.startStream() != rtaudio6::RTAUDIO_NO_ERROR) {
        state.SkipWithError("could not open the playback stream");
        return;
    }
    std::this_thread::sleep_for(3s);  // past a null sink's first, long block
    double heldMs = 0, streamMs = 0;
    for (auto _ : state) {
        pulse::Client client("pellucast bench");
        pulse::Client::Lock lock(client);
        if (!client.connect(pulse::Clock::now() + 3s)) break;
        struct Held {
            double usec = 0;
        } held;
        client.finish(pa_context_get_sink_input_info_list(
                          client.context(),
                          [](pa_context*, const pa_sink_input_info* i, int, void* data) {
                              if (i) static_cast<Held*>(data)->usec += double(i->buffer_usec + i->sink_usec);
                          },
                          &held),
                      pulse::Clock::now() + 3s);
        heldMs = held.usec / 1000.0;
        streamMs = static_cast<double>(player.getStreamLatency()) / 48.0;
    }
    player.closeStream();
    state.counters["server_held_ms"] = heldMs;
    state.counters["stream_latency_ms"] = streamMs;
}

// 15 s of a tone with every core busy; the recording from the monitor must have no gap.
void BM_SteadyToneWithEveryCoreBusy(benchmark::State& state) {
    if (!needServer(state)) return;
    R6 player(R6::LINUX_PULSE), recorder(R6::LINUX_PULSE);
    R6::StreamParameters out{defaultDevice(player, true), 2, 0}, in{defaultDevice(recorder, false), 2, 0};
    unsigned int frames = 480;
    Tone tone;
    Recording rec;
    rec.left.assign(48000 * 20, 0);
    if (player.openStream(&out, nullptr, RTAUDIO_SINT16, 48000, &frames, playTone, &tone) != rtaudio6::RTAUDIO_NO_ERROR ||
        recorder.openStream(nullptr, &in, RTAUDIO_SINT16, 48000, &frames, record, &rec) != rtaudio6::RTAUDIO_NO_ERROR ||
        player.startStream() != rtaudio6::RTAUDIO_NO_ERROR) {
        state.SkipWithError("could not open the streams");
        return;
    }
    std::this_thread::sleep_for(3s);  // past a null sink's first, long block
    std::atomic<bool> busy{true};
    std::vector<std::thread> burners;
    for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i)
        burners.emplace_back([&busy] {
            volatile double x = 1;
            while (busy.load(std::memory_order_relaxed)) x = x * 1.0000001 + 1e-9;
        });
    long gaps = 0, silent = 0;
    double seconds = 0;
    for (auto _ : state) {
        recorder.startStream();
        std::this_thread::sleep_for(15s);
        recorder.closeStream();
        const std::size_t n = rec.used.load(std::memory_order_acquire);
        seconds = static_cast<double>(n) / 48000.0;
        // Skip the first 100 ms (the capture may start mid-fade); then a sine obeys
        // x[n] = 2 cos(w) x[n-1] - x[n-2] to within rounding: anything else is a gap.
        const double c = 2 * std::cos(2 * kPi * 1000.0 / 48000.0);
        bool inGap = false;
        for (std::size_t i = 4800; i < n; ++i) {
            const double predicted = c * rec.left[i - 1] - rec.left[i - 2];
            const bool wrong = std::abs(predicted - rec.left[i]) > 50;
            if (wrong && !inGap) ++gaps;
            inGap = wrong;
            if (rec.left[i] == 0 && rec.left[i - 1] == 0) ++silent;
        }
    }
    busy = false;
    for (auto& t : burners) t.join();
    player.closeStream();
    state.counters["recorded_s"] = seconds;
    state.counters["gaps"] = static_cast<double>(gaps);
    state.counters["silent_samples"] = static_cast<double>(silent);
}

// closeStream of playback and of capture while the server is stopped.
void BM_CloseOnStoppedServer(benchmark::State& state) {
    if (!needServer(state)) return;
    const pid_t pid = serverPid();
    double playMs = 0, recMs = 0;
    for (auto _ : state) {
        R6 player(R6::LINUX_PULSE), recorder(R6::LINUX_PULSE);
        R6::StreamParameters out{defaultDevice(player, true), 2, 0}, in{defaultDevice(recorder, false), 2, 0};
        unsigned int frames = 480;
        Recording rec;
        rec.left.assign(48000, 0);
        if (pid <= 0 ||
            player.openStream(&out, nullptr, RTAUDIO_SINT16, 48000, &frames, silence, nullptr) != rtaudio6::RTAUDIO_NO_ERROR ||
            recorder.openStream(nullptr, &in, RTAUDIO_SINT16, 48000, &frames, record, &rec) != rtaudio6::RTAUDIO_NO_ERROR) {
            state.SkipWithError("could not open the streams");
            return;
        }
        player.startStream();
        recorder.startStream();
        std::this_thread::sleep_for(500ms);
        kill(pid, SIGSTOP);
        std::this_thread::sleep_for(200ms);
        auto t0 = Clock::now();
        player.closeStream();
        playMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        t0 = Clock::now();
        recorder.closeStream();
        recMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        kill(pid, SIGCONT);
    }
    state.counters["playback_close_ms"] = playMs;
    state.counters["capture_close_ms"] = recMs;
}

// closeStream of a capture on the monitor of a suspended sink (a monitor with nothing to say).
void BM_CloseSilentMonitorCapture(benchmark::State& state) {
    if (!needServer(state)) return;
    const std::string sink = defaultSinkName();
    double closeMs = 0;
    for (auto _ : state) {
        if (sink.empty() || std::system(("pactl suspend-sink " + sink + " 1").c_str()) != 0) {
            state.SkipWithError("could not suspend the default sink");
            return;
        }
        R6 recorder(R6::LINUX_PULSE);
        R6::StreamParameters in{defaultDevice(recorder, false), 2, 0};
        unsigned int frames = 480;
        Recording rec;
        rec.left.assign(48000, 0);
        if (recorder.openStream(nullptr, &in, RTAUDIO_SINT16, 48000, &frames, record, &rec) == rtaudio6::RTAUDIO_NO_ERROR &&
            recorder.startStream() == rtaudio6::RTAUDIO_NO_ERROR) {
            std::this_thread::sleep_for(500ms);
            const auto t0 = Clock::now();
            recorder.closeStream();
            closeMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        }
        (void)std::system(("pactl suspend-sink " + sink + " 0").c_str());
    }
    state.counters["close_ms"] = closeMs;
}

}  // namespace

BENCHMARK(BM_ServerHeldPlaybackBuffer)->Arg(480)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SteadyToneWithEveryCoreBusy)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloseOnStoppedServer)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloseSilentMonitorCapture)->Iterations(1)->Unit(benchmark::kMillisecond);
