// End-to-end playback latency on a PulseAudio server: from enqueue to the sound appearing on the
// null sink's monitor, as a capture stream at 480 frames sees it. One marked buffer at a time is
// offered into an otherwise silent 480-frame stream; the capture callback notes when the mark
// arrives. The figure includes the capture's own period (up to 10 ms). Needs PULSE_SERVER
// (scripts/bench starts a private server when none is set).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/rtaudio6/RtAudio6.hpp"
#include "rtaudio/AudioManager.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Seen {
    std::atomic<int16_t> wanted{0};
    std::atomic<int64_t> atNs{0};
};

int onCapture(void*, void* in, unsigned int frames, double, rtaudio6::RtAudioStreamStatus, void* data) {
    auto* seen = static_cast<Seen*>(data);
    const int16_t wanted = seen->wanted.load(std::memory_order_acquire);
    const auto* samples = static_cast<const int16_t*>(in);
    if (wanted != 0 && seen->atNs.load(std::memory_order_relaxed) == 0) {
        for (unsigned int i = 0; i < frames * 2; ++i) {
            if (samples[i] == wanted) {
                seen->atNs.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
                break;
            }
        }
    }
    return 0;
}

void BM_EnqueueToMonitorLatency(benchmark::State& state) {
    if (!std::getenv("PULSE_SERVER")) {
        state.SkipWithError("PULSE_SERVER is not set: run scripts/bench, which starts a private PulseAudio");
        return;
    }
    auto manager = lx_rtaudio::AudioManager::create(lx_rtaudio::AudioApiType::LINUX_PULSE);
    long long sink = 0;
    for (const auto& d : manager->getDevices()) {
        if (d.isDefaultOutput) sink = d.id;
    }
    rtaudio6::RtAudio capture(rtaudio6::RtAudio::LINUX_PULSE);
    unsigned int monitor = 0;
    for (unsigned int id : capture.getDeviceIds()) {
        if (capture.getDeviceInfo(id).isDefaultInput) monitor = id;
    }
    auto opened = manager->openOutputStream(sink, 48000, 2, lx_rtaudio::AudioFormat::SINT16, 480, 1920, 0, 50, 0);
    Seen seen;
    rtaudio6::RtAudio::StreamParameters in{monitor, 2, 0};
    unsigned int frames = 480;
    if (!opened || sink == 0 || monitor == 0 ||
        capture.openStream(nullptr, &in, RTAUDIO_SINT16, 48000, &frames, onCapture, &seen) != rtaudio6::RTAUDIO_NO_ERROR ||
        capture.startStream() != rtaudio6::RTAUDIO_NO_ERROR) {
        state.SkipWithError("could not open the playback and capture streams");
        return;
    }
    auto queue = *opened;
    std::this_thread::sleep_for(std::chrono::seconds(3));  // a fresh PulseAudio stream starts slowly

    constexpr int kBuffers = 300;
    std::vector<double> ms;
    for (auto _ : state) {
        for (int i = 0; i < kBuffers; ++i) {
            const int16_t mark = static_cast<int16_t>(1000 + i);
            std::vector<uint8_t> data(1920);
            for (std::size_t j = 0; j < data.size(); j += 2) std::memcpy(&data[j], &mark, 2);
            seen.atNs.store(0);
            seen.wanted.store(mark, std::memory_order_release);
            const auto t0 = Clock::now();
            queue->enqueue(data);
            const auto limit = t0 + std::chrono::seconds(2);
            while (seen.atNs.load(std::memory_order_acquire) == 0 && Clock::now() < limit) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            const int64_t at = seen.atNs.load();
            if (at == 0) {
                state.SkipWithError("a marked buffer never reached the monitor");
                break;
            }
            ms.push_back(static_cast<double>(at - t0.time_since_epoch().count()) * 1e-6);
            std::this_thread::sleep_for(std::chrono::milliseconds(15 + i % 10));  // offers at no fixed phase
        }
    }
    capture.closeStream();
    manager->closeStream();
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["max_ms"] = ms.back();
    state.counters["buffers"] = static_cast<double>(ms.size());
}

}  // namespace

BENCHMARK(BM_EnqueueToMonitorLatency)->Iterations(1)->Unit(benchmark::kMillisecond);
