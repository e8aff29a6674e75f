// One 10 ms block at 48 kHz mono through the echo canceller (render, then capture), called
// directly from C++ through the same interface that the glue calls, on the synthetic echo path of
// tests/echo/EchoScene.hpp (speech through a room: 60 ms delay, a 300 ms decaying tail, -6 dB,
// noise at -70 dBFS): the baseline of EchoBenchmark.java, which makes the same blocks.
// "core_percent" = 100 x time per block / 10 ms. The quality goals are in echo_quality.cpp.
#include "echo/EchoScene.hpp"

#include "echo/EchoCanceller.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

using namespace echo_scene;

namespace {

constexpr int kRate = 48000;
constexpr size_t kBlock = kRate / 100;

void BM_EchoCancellerBlock(benchmark::State& state) {
    const Scene s = makeScene(kRate, 8.0, 60.0, -1, 0, -1);
    std::vector<std::vector<uint8_t>> far, mic;
    for (size_t at = 0; at + kBlock <= s.mic.size(); at += kBlock) {
        far.push_back(pcmBytes(s.far, at, kBlock));
        mic.push_back(pcmBytes(s.mic, at, kBlock));
    }
    auto c = lx_echo::EchoCanceller::create(kRate, 1);
    size_t i = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        c->analyzeRender(far[i]);
        auto out = c->processCapture(mic[i]);
        benchmark::DoNotOptimize(out);
        i = (i + 1) % far.size();
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.counters["core_percent"] = 100.0 * elapsed.count() / (static_cast<double>(state.iterations()) * 0.010);
}
BENCHMARK(BM_EchoCancellerBlock);

}  // namespace
