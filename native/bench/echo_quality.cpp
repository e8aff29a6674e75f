// The echo canceller's quality goals, measured on the synthetic echo path of
// tests/echo/EchoScene.hpp (speech through a room: 60 ms delay, a 300 ms decaying tail, -6 dB,
// noise at -70 dBFS), as counters of BM_EchoQuality (its time is meaningless):
//   erle_db        echo reduction over 5-8 s of single talk
//   converge_s     time from which every 250 ms window with far-end speech is >= 30 dB down
//   reconverge_s   the same after the path changes from 60 to 120 ms at 8 s
//   dt_corr        double talk (both ends from 5 s on): output against the near end alone
//   max_delay_ms   the longest path delay tried (0 to 400 ms) that is still >= 30 dB down after 5 s
// A convergence that never happens is reported as -1. A program of its own: Google Benchmark's
// CSV wants the same counters on every benchmark of a program.
#include "echo/EchoScene.hpp"

#include "echo/EchoCanceller.hpp"

#include <benchmark/benchmark.h>

using namespace echo_scene;

namespace {

constexpr int kRate = 48000;
constexpr size_t kBlock = kRate / 100;

std::vector<float> cancel(const Scene& s) {
    auto c = lx_echo::EchoCanceller::create(s.rate, 1);
    std::vector<float> out;
    out.reserve(s.mic.size());
    for (size_t at = 0; at + kBlock <= s.mic.size(); at += kBlock) {
        c->analyzeRender(pcmBytes(s.far, at, kBlock));
        appendPcm(out, c->processCapture(pcmBytes(s.mic, at, kBlock)));
    }
    out.resize(s.mic.size(), 0.0f);
    return out;
}

struct Quality {
    double erle, converge, reconverge, dtCorr, maxDelay;
};

Quality measure() {
    const size_t R = kRate;
    Quality q{};
    const Scene change = makeScene(kRate, 14.0, 60.0, 8.0, 120.0, -1);
    const auto a = cancel(change);
    q.erle = erleDb(change.mic, a, 5 * R, 8 * R);
    q.converge = convergenceSeconds(change.echo, change.mic, a, 0, 8 * R, kRate, 30.0);
    q.reconverge = convergenceSeconds(change.echo, change.mic, a, 8 * R, 14 * R, kRate, 30.0);
    const Scene dt = makeScene(kRate, 13.0, 60.0, -1, 0, 5.0);
    q.dtCorr = alignedCorrelation(dt.nearEnd, cancel(dt), 6 * R, 13 * R, 1440).first;
    q.maxDelay = -1;
    for (double d : {0.0, 30.0, 60.0, 120.0, 180.0, 250.0, 400.0}) {
        const Scene s = makeScene(kRate, 8.0, d, -1, 0, -1);
        if (erleDb(s.mic, cancel(s), 5 * R, 8 * R) >= 30.0) q.maxDelay = d;
    }
    return q;
}

void BM_EchoQuality(benchmark::State& state) {
    static const Quality q = measure();  // deterministic: measured once per process
    for (auto _ : state) benchmark::DoNotOptimize(q);
    state.counters["erle_db"] = q.erle;
    state.counters["converge_s"] = q.converge;
    state.counters["reconverge_s"] = q.reconverge;
    state.counters["dt_corr"] = q.dtCorr;
    state.counters["max_delay_ms"] = q.maxDelay;
}
BENCHMARK(BM_EchoQuality)->Iterations(1);

}  // namespace
