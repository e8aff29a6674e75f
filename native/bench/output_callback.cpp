// Cost of one output callback as the device's thread pays it: taking a 10 ms buffer from the
// playback queue, copying it and handing the spent buffer back, against writing silence when the
// queue is empty. The callback is reached through the scripted RtAudio of the tests, so no device
// or server is involved. Buffers are offered outside the timed part, in batches.

#include <benchmark/benchmark.h>

#include <vector>

#include "output_stream/fake/FakeRtAudio.hpp"
#include "rtaudio/AudioManager.hpp"

namespace {

constexpr int kBatch = 256;
constexpr unsigned int kFrames = 480;  // 10 ms at 48 kHz, 16-bit stereo: 1920 bytes

struct Stream {
    Stream() {
        fake::reset();
        queue = *manager->openOutputStream(7, 48000, 2, lx_rtaudio::AudioFormat::SINT16, kFrames, 1920, 0, 1 << 30, 0);
    }
    ~Stream() { manager->closeStream(); }
    std::shared_ptr<lx_rtaudio::AudioManager> manager =
        lx_rtaudio::AudioManager::create(lx_rtaudio::AudioApiType::LINUX_PULSE);
    std::shared_ptr<lx_rtaudio::AudioOutputQueue> queue;
    std::vector<uint8_t> out = std::vector<uint8_t>(1920);
};

void perCallback(benchmark::State& state) {
    state.counters["per_callback"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_OutputCallback_WithBuffer(benchmark::State& state) {
    Stream s;
    const std::vector<uint8_t> data(1920, 0x5A);
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < kBatch; ++i) s.queue->enqueue(data);
        state.ResumeTiming();
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(fake::call(s.out.data(), kFrames));
        benchmark::ClobberMemory();
    }
    perCallback(state);
}

void BM_OutputCallback_Silence(benchmark::State& state) {
    Stream s;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(fake::call(s.out.data(), kFrames));
        benchmark::ClobberMemory();
    }
    perCallback(state);
}

}  // namespace

BENCHMARK(BM_OutputCallback_WithBuffer);
BENCHMARK(BM_OutputCallback_Silence);
