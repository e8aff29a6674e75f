// One 10 ms block through the voice processor's gain controller (src/voice), on a talker of
// tests/voice_gain/GainScene.hpp (espeak-ng sentences at -45 dBFS with pauses, noise 30 dB
// below), at 48 kHz mono and stereo, 32, 16 and 8 kHz mono. The same blocks loop, so the
// controller stays adapted as in a call. "core_percent" = 100 x time per block / 10 ms.
// scripts/agc-candidates compares it with the other gain controls that were candidates.
#include "voice_gain/GainScene.hpp"

#include "voice/GainController.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

void BM_GainControllerBlock(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    const size_t n = static_cast<size_t>(rate / 100);
    const gain_scene::Scene s = gain_scene::makeScene(rate, 8.0, -45.0);
    const size_t blocks = s.in.size() / n;
    // Each block is copied in first (a few hundred floats: noise beside the controller's cost).
    std::vector<std::vector<float>> work(static_cast<size_t>(channels), std::vector<float>(n));
    std::vector<float*> ptrs;
    for (auto& w : work) ptrs.push_back(w.data());
    lx_voice::GainController gc(rate, channels);
    size_t b = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (auto& w : work) std::copy_n(s.in.begin() + static_cast<std::ptrdiff_t>(b * n), n, w.begin());
        b = (b + 1) % blocks;
        gc.process(ptrs.data());
        benchmark::DoNotOptimize(work[0].data());
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.counters["core_percent"] = 100.0 * elapsed.count() / (static_cast<double>(state.iterations()) * 0.010);
    state.counters["gain_db"] = gc.gainDb();
}
BENCHMARK(BM_GainControllerBlock)
    ->ArgNames({"rate", "channels"})
    ->Args({48000, 1})
    ->Args({48000, 2})
    ->Args({32000, 1})
    ->Args({16000, 1})
    ->Args({8000, 1});

}  // namespace
