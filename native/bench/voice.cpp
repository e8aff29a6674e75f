// One 10 ms block through the voice processor as the streams call it: the playback side (a block
// played) and the capture side (a block processed), at 48 kHz mono, every stage on or each alone,
// on the synthetic echo path of tests/echo/EchoScene.hpp with a near end talking from 4 s. The
// streams' clock is the benchmark's own, 10 ms a block, so the aligner behaves as in a call.
// "core_percent" = 100 x time per block (both sides) / 10 ms; "p99_us" is the 99th percentile of
// one block's time (both sides), the capture callback's own share of a callback.
#include "echo/EchoScene.hpp"

#include "platform/rtaudio6/RtAudio6.hpp"
#include "voice/VoiceProcessorImpl.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>

using namespace echo_scene;

namespace {

constexpr int kRate = 48000;
constexpr size_t kBlock = kRate / 100;

std::atomic<int64_t> g_now{1'000'000'000'000};
int64_t benchClock() noexcept { return g_now.load(std::memory_order_relaxed); }

enum Stages { kEcho = 1, kNoise = 2, kGain = 4 };

void BM_VoiceProcessorBlock(benchmark::State& state) {
    const int stages = static_cast<int>(state.range(0));
    const Scene s = makeScene(kRate, 12.0, 60.0, -1, 0, 4.0);
    std::vector<std::vector<int16_t>> far, mic;
    for (size_t at = 0; at + kBlock <= s.mic.size(); at += kBlock) {
        std::vector<int16_t> f(kBlock), m(kBlock);
        for (size_t i = 0; i < kBlock; ++i) f[i] = toPcm(s.far[at + i]), m[i] = toPcm(s.mic[at + i]);
        far.push_back(std::move(f));
        mic.push_back(std::move(m));
    }
    auto p = std::make_shared<lx_voice::VoiceProcessorImpl>(kRate, 1, benchClock);
    p->setEchoCancellation((stages & kEcho) != 0);
    p->setNoiseSuppression((stages & kNoise) != 0);
    p->setGainControl((stages & kGain) != 0, -26);
    const lx_voice::StreamFormat format{kRate, 1, lx_voice::SampleFormat::S16};
    auto render = p->attachRender(format, 0);
    auto capture = p->attachCapture(format, kBlock, 0);
    rtaudio6::publishCallbackLatency(0);
    size_t i = 0;
    std::vector<double> ns;
    ns.reserve(1 << 20);
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        render->played(far[i].data(), kBlock);
        const void* out = capture->process(mic[i].data(), kBlock);
        const std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - t0;
        benchmark::DoNotOptimize(out);
        g_now.fetch_add(10'000'000, std::memory_order_relaxed);
        i = (i + 1) % far.size();
        if (ns.size() < ns.capacity()) ns.push_back(d.count());
        total += d.count();
    }
    std::sort(ns.begin(), ns.end());
    state.counters["core_percent"] = 100.0 * total * 1e-9 / (static_cast<double>(state.iterations()) * 0.010);
    state.counters["p99_us"] = ns.empty() ? 0 : ns[ns.size() * 99 / 100] * 1e-3;
}
BENCHMARK(BM_VoiceProcessorBlock)
    ->ArgName("stages")
    ->Arg(kEcho | kNoise | kGain)
    ->Arg(kEcho)
    ->Arg(kNoise)
    ->Arg(kGain)
    ->MinTime(2.0);

}  // namespace
