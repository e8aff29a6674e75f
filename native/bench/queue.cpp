// Offer-and-pop cost of the playback queue (strategy + lock-free FIFO) against the bare FIFO
// doing the same work: one SampleBuf and one copy of a 10 ms buffer per offer, one delete per pop.
// Every offer is stored in both (the strategy stays in Normal), so the difference is the policy:
// the level count, the strategy call, the holding flag and the statistics.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rtaudio/AudioQueue.hpp"

namespace {

const std::vector<uint8_t> kData(1920, 0x5A);  // 480 frames of 16-bit stereo: 10 ms at 48 kHz
constexpr int kBatch = 1000;                    // buffers per iteration across two threads

using Fifo = moodycamel::ReaderWriterQueue<SampleBuf*>;

void perBuffer(benchmark::State& state, int perIteration) {
    state.SetItemsProcessed(state.iterations() * perIteration);
    state.counters["per_buffer"] = benchmark::Counter(
        static_cast<double>(state.iterations() * perIteration),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// --- one thread: offer one, pop one, with 8 buffers waiting (min 4, max 16: Normal) ---

void BM_AudioQueue_SingleThread(benchmark::State& state) {
    AudioQueue q(4, 16, std::make_unique<QueueStrategy>(20));
    for (int i = 0; i < 8; ++i) {
        q.tryEnqueue(kData);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(q.tryEnqueue(kData));
        delete q.tryPop();
    }
    perBuffer(state, 1);
}

void BM_BareFifo_SingleThread(benchmark::State& state) {
    Fifo q(15);
    for (int i = 0; i < 8; ++i) {
        q.enqueue(new SampleBuf{kData});
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(q.enqueue(new SampleBuf{kData}));
        SampleBuf* buf = nullptr;
        q.try_dequeue(buf);
        delete buf;
    }
    SampleBuf* buf = nullptr;
    while (q.try_dequeue(buf)) {
        delete buf;
    }
    perBuffer(state, 1);
}

// --- two threads: the benchmark thread offers a batch, a consumer thread pops and frees it;
// an iteration ends when the consumer has taken the whole batch ---

template <typename Offer, typename Pop>
void twoThreads(benchmark::State& state, Offer offer, Pop pop) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> consumed{0};
    std::thread consumer([&] {
        uint64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            if (SampleBuf* buf = pop()) {
                delete buf;
                consumed.store(++n, std::memory_order_release);
            }
        }
    });
    uint64_t offered = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            offer();
        }
        offered += kBatch;
        while (consumed.load(std::memory_order_acquire) < offered) {
        }
    }
    stop.store(true);
    consumer.join();
    perBuffer(state, kBatch);
}

void BM_AudioQueue_TwoThreads(benchmark::State& state) {
    AudioQueue q(0, 1u << 30, std::make_unique<QueueStrategy>(20));  // never holds, never drops
    twoThreads(state, [&] { benchmark::DoNotOptimize(q.tryEnqueue(kData)); }, [&] { return q.tryPop(); });
}

void BM_BareFifo_TwoThreads(benchmark::State& state) {
    Fifo q(15);
    twoThreads(
        state, [&] { benchmark::DoNotOptimize(q.enqueue(new SampleBuf{kData})); },
        [&]() -> SampleBuf* {
            SampleBuf* buf = nullptr;
            return q.try_dequeue(buf) ? buf : nullptr;
        });
}

}  // namespace

BENCHMARK(BM_AudioQueue_SingleThread);
BENCHMARK(BM_BareFifo_SingleThread);
BENCHMARK(BM_AudioQueue_TwoThreads)->UseRealTime();
BENCHMARK(BM_BareFifo_TwoThreads)->UseRealTime();
