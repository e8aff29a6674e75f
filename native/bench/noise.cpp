// Cost of one 10 ms frame through the noise suppressor, called directly from C++: the baseline
// for the JMH benchmark of the same call through JNI (NoiseBenchmark.java builds the same frames).
// "rtf_percent" is the real-time factor in percent: 100 x time per frame / 10 ms.
#include "noise/NoiseManager.hpp"

#include <renamenoise.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

namespace {

constexpr int kFrames = 100;

// 100 frames of a triangle wave plus xorshift noise, integer arithmetic only so that Java makes
// bit-identical frames.
std::vector<std::vector<uint8_t>> makeFrames(int samplesPerFrame) {
    std::vector<std::vector<uint8_t>> frames;
    uint32_t x = 0x12345678u;
    int n = 0;
    for (int f = 0; f < kFrames; ++f) {
        std::vector<int16_t> s(static_cast<size_t>(samplesPerFrame));
        for (auto& v : s) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            const int phase = n++ % 200;
            const int triangle = (phase < 100 ? phase : 200 - phase) * 160 - 8000;
            v = static_cast<int16_t>(triangle + static_cast<int>(x % 4001u) - 2000);
        }
        std::vector<uint8_t> bytes(s.size() * 2);
        std::memcpy(bytes.data(), s.data(), bytes.size());
        frames.push_back(std::move(bytes));
    }
    return frames;
}

// Wall time of the timed loop, which started at `start`, per frame against 10 ms.
void setRealTimeFactor(benchmark::State& state, std::chrono::steady_clock::time_point start) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.counters["rtf_percent"] = 100.0 * elapsed.count() / (static_cast<double>(state.iterations()) * 0.010);
}

void BM_NoiseManagerProcessFrame(benchmark::State& state) {
    auto nm = lx_noise::NoiseManager::create();
    if (state.range(0)) nm->enableVoiceDetectionCutoff(500, 0.95f, 0.25f);
    const auto frames = makeFrames(nm->getRequiredSamplesCount());
    const int32_t size = static_cast<int32_t>(frames[0].size());
    size_t i = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto out = nm->processFrame(frames[i], 0, size);
        benchmark::DoNotOptimize(out);
        i = (i + 1) % frames.size();
    }
    setRealTimeFactor(state, start);
}
BENCHMARK(BM_NoiseManagerProcessFrame)->ArgName("cutoff")->Arg(0)->Arg(1);

// The suppressor alone, on float frames: what the manager adds is the conversions and the copy.
void BM_ReNameNoiseProcessFrame(benchmark::State& state) {
    ReNameNoiseDenoiseState* st = renamenoise_create(nullptr);
    const int samples = renamenoise_get_frame_size();
    std::vector<std::vector<float>> frames;
    for (const auto& bytes : makeFrames(samples)) {
        std::vector<int16_t> s(static_cast<size_t>(samples));
        std::memcpy(s.data(), bytes.data(), bytes.size());
        frames.emplace_back(s.begin(), s.end());
    }
    std::vector<float> buf(static_cast<size_t>(samples));
    size_t i = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        buf = frames[i];
        benchmark::DoNotOptimize(renamenoise_process_frame(st, buf.data(), buf.data()));
        i = (i + 1) % frames.size();
    }
    setRealTimeFactor(state, start);
    renamenoise_destroy(st);
}
BENCHMARK(BM_ReNameNoiseProcessFrame);

}  // namespace
