#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "alloc_hooks.hpp"
#include "fake_clock.hpp"
#include "queue_util.hpp"

namespace {

// Keeps a test allocation from being optimised away.
void* volatile gSink;

// One producer offering through the strategy and one consumer popping as the output callback
// does. The producer runs a schedule that walks the strategy through all its states: free
// running, a flood while the consumer pauses (PreEmptying, then Emptying drops), and a trickle
// into a drained queue (Holding until the minimum is back).
TEST(AudioQueueStress, TwoThreadsLoseDuplicateAndReorderNothing) {
    constexpr uint32_t kOffers = 2'000'000;
    FakeClock::reset();  // read by the producer thread only
    AudioQueue q(4, 64, std::make_unique<QueueStrategy>(5, FakeClock::read));

    std::vector<uint8_t> stored(kOffers, 0);  // written by the producer, read after join
    std::atomic<bool> producerDone{false}, pauseRequested{false}, paused{false};
    uint64_t popped = 0, outOfOrder = 0, badPayload = 0;
    std::vector<uint8_t> seen(kOffers, 0);  // written by the consumer, read after join

    std::thread consumer([&] {
        int64_t last = -1;
        for (;;) {
            if (pauseRequested.load()) {
                paused.store(true);
                while (pauseRequested.load()) {
                    std::this_thread::yield();
                }
                paused.store(false);
            }
            SampleBuf* buf = q.tryPop();
            if (buf == nullptr) {
                if (producerDone.load()) {
                    break;
                }
                continue;
            }
            const uint32_t seq = seqOf(*buf);
            if (static_cast<int64_t>(seq) <= last || seq >= kOffers || seen[seq]) {
                ++outOfOrder;
            } else {
                seen[seq] = 1;
            }
            if (buf->data.size() != 4 + seq % 29 || buf->data.back() != (seq % 29 ? 0xA5 : (seq >> 24))) {
                ++badPayload;
            }
            last = seq;
            ++popped;
            // Both ways a consumer may end a buffer: handed back for reuse, or freed.
            if (seq % 2) {
                q.recycle(buf);
            } else {
                delete buf;
            }
        }
    });

    uint64_t storedCount = 0;
    uint32_t seq = 0;
    auto offer = [&](int64_t stepNs) {
        if (q.tryEnqueue(packet(seq, 4 + seq % 29))) {
            stored[seq] = 1;
            ++storedCount;
        }
        ++seq;
        FakeClock::nowNs += stepNs;
    };
    while (seq < kOffers) {
        for (int i = 0; i < 20'000 && seq < kOffers; ++i) {
            offer(20'000);  // 20 us apart: free running
        }
        pauseRequested.store(true);
        while (!paused.load()) {
            std::this_thread::yield();
        }
        for (int i = 0; i < 2'000 && seq < kOffers; ++i) {
            offer(1'000'000);  // 1 ms apart with nobody popping: overflow for over a second
        }
        pauseRequested.store(false);
        for (int i = 0; i < 20 && seq < kOffers; ++i) {
            // Wait a little for the consumer to drain; while holding it never does.
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
            while (q.size().first != 0 && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
            offer(1'000'000);
        }
    }
    producerDone.store(true);
    consumer.join();

    const uint64_t discarded = q.collectDiscardedBufferCount();
    const uint64_t remaining = q.size().first;
    q.clear();
    EXPECT_EQ(outOfOrder, 0u);
    EXPECT_EQ(badPayload, 0u);
    EXPECT_EQ(storedCount + discarded, kOffers);
    EXPECT_EQ(popped + remaining, storedCount);
    EXPECT_GT(discarded, 0u);  // the floods reached Emptying
    uint64_t poppedButNotStored = 0, storedNotPopped = 0;
    for (uint32_t i = 0; i < kOffers; ++i) {
        poppedButNotStored += seen[i] && !stored[i];
        storedNotPopped += stored[i] && !seen[i];
    }
    EXPECT_EQ(poppedButNotStored, 0u);
    EXPECT_EQ(storedNotPopped, remaining);
}

// The consumer side runs on the output callback's real-time thread: tryPop and recycle must not
// allocate, free or lock, also while the producer grows the FIFO, reuses spent buffers and the
// strategy holds. (Freeing a spent buffer there took the producer's malloc arena lock.)
TEST(AudioQueueRealTime, ConsumerSideAllocatesFreesAndLocksNothing) {
    constexpr uint32_t kOffers = 20'000;
    AudioQueue q(8, 1'000'000, std::make_unique<QueueStrategy>(0));
    std::atomic<bool> producerDone{false};
    uint64_t consumerAllocations = 0, consumerFrees = 0, consumerLocks = 0, popped = 0, nullPops = 0;
    uint64_t hookAllocations = 0, hookFrees = 0, hookLocks = 0;

    std::thread consumer([&] {
        // The hooks see this thread's calls, or the counts below would prove nothing.
        const auto a0 = alloc_hooks::allocations(), f0 = alloc_hooks::frees(), l0 = alloc_hooks::mutexLocks();
        gSink = std::malloc(16);
        std::free(gSink);
        gSink = new int(1);
        delete static_cast<int*>(gSink);
        {
            std::mutex m;
            std::lock_guard<std::mutex> lock(m);
        }
        hookAllocations = alloc_hooks::allocations() - a0;
        hookFrees = alloc_hooks::frees() - f0;
        hookLocks = alloc_hooks::mutexLocks() - l0;

        const auto a1 = alloc_hooks::allocations(), f1 = alloc_hooks::frees(), l1 = alloc_hooks::mutexLocks();
        for (;;) {
            SampleBuf* buf = q.tryPop();
            if (buf == nullptr) {
                ++nullPops;
                if (producerDone.load()) {
                    break;
                }
                continue;
            }
            ++popped;
            q.recycle(buf);
        }
        consumerAllocations = alloc_hooks::allocations() - a1;
        consumerFrees = alloc_hooks::frees() - f1;
        consumerLocks = alloc_hooks::mutexLocks() - l1;
    });

    uint64_t stored = 0;
    for (uint32_t i = 0; i < kOffers; ++i) {
        stored += q.tryEnqueue(packet(i, 1920));
        if (i % 1000 == 999) {
            // Let the consumer drain now and then so that holding starts again.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    producerDone.store(true);
    consumer.join();

    EXPECT_EQ(hookAllocations, 2u);
    EXPECT_EQ(hookFrees, 2u);
    EXPECT_EQ(hookLocks, 1u);
    EXPECT_EQ(consumerAllocations, 0u);
    EXPECT_EQ(consumerFrees, 0u);
    EXPECT_EQ(consumerLocks, 0u);
    EXPECT_EQ(stored, kOffers);
    EXPECT_GT(popped, 0u);
    EXPECT_GT(nullPops, 0u);
}

}  // namespace
