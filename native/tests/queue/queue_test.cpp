#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "alloc_hooks.hpp"
#include "fake_clock.hpp"
#include "queue_util.hpp"

namespace {

constexpr std::size_t kLarge = 1'000'000;  // a maximum no test reaches

// Pops every buffer that tryPop gives and returns their sequence numbers.
std::vector<uint32_t> popAll(const AudioQueue& q) {
    std::vector<uint32_t> seqs;
    while (auto buf = pop(q)) {
        seqs.push_back(seqOf(*buf));
    }
    return seqs;
}

std::vector<uint32_t> range(uint32_t from, uint32_t to) {
    std::vector<uint32_t> v;
    for (uint32_t i = from; i < to; ++i) {
        v.push_back(i);
    }
    return v;
}

TEST(AudioQueue, ZeroMaximumIsRefusedAndTheStrategyFreed) {
    const auto live = alloc_hooks::liveObjects();
    try {
        AudioQueue q(2, 0, std::make_unique<QueueStrategy>(10));
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "maxQueueSize must be superior to zero: 0");
    }
    EXPECT_EQ(alloc_hooks::liveObjects(), live);
}

TEST(AudioQueue, HoldingHidesWaitingBuffersUntilTheMinimumIsReached) {
    AudioQueue q(2, 10, std::make_unique<QueueStrategy>(10));
    EXPECT_TRUE(q.tryEnqueue(packet(0)));  // finds 0: stored, holding starts
    EXPECT_EQ(pop(q), nullptr);
    EXPECT_TRUE(q.tryEnqueue(packet(1)));
    EXPECT_EQ(pop(q), nullptr);
    EXPECT_EQ(q.size().first, 2u);
    EXPECT_TRUE(q.tryEnqueue(packet(2)));  // finds 2: stored, holding ends
    EXPECT_EQ(popAll(q), range(0, 3));
}

TEST(AudioQueue, ZeroMinimumNeverHolds) {
    AudioQueue q(0, 4, std::make_unique<QueueStrategy>(0));
    for (uint32_t i = 0; i < 50; ++i) {
        ASSERT_TRUE(q.tryEnqueue(packet(i)));  // always finds the queue empty
        auto buf = pop(q);
        ASSERT_NE(buf, nullptr) << i;
        EXPECT_EQ(seqOf(*buf), i);
    }
}

TEST(AudioQueue, EmptyBufferIsStoredEmpty) {
    AudioQueue q(0, 4, std::make_unique<QueueStrategy>(0));
    ASSERT_TRUE(q.tryEnqueue({}));
    auto buf = pop(q);
    ASSERT_NE(buf, nullptr);
    EXPECT_TRUE(buf->data.empty());
}

TEST(AudioQueue, OrderIsKeptAcrossGrowthAndReuseOfBlocks) {
    AudioQueue q(0, kLarge, std::make_unique<QueueStrategy>(0));
    uint32_t next = 0, expected = 0;
    auto offer = [&](uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            ASSERT_TRUE(q.tryEnqueue(packet(next, 4 + next % 7)));
            ++next;
        }
    };
    auto take = [&](uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            auto buf = pop(q);
            ASSERT_NE(buf, nullptr);
            ASSERT_EQ(seqOf(*buf), expected++);
        }
    };
    // Past each block boundary without pops: 15, 15+31, ... then past several 512-slot blocks.
    for (uint32_t waiting : {15u, 16u, 46u, 47u, 110u, 111u, 238u, 494u, 1006u, 1007u, 3000u}) {
        offer(waiting - (next - expected));
        EXPECT_EQ(q.size().first, waiting);
    }
    // Pops in between, so the producer wraps into blocks the consumer has left.
    for (uint32_t round = 0; round < 20; ++round) {
        take(700);
        offer(900);
    }
    take(next - expected);
    EXPECT_EQ(pop(q), nullptr);
    EXPECT_EQ(q.size().first, 0u);
}

TEST(AudioQueue, PeakCountsTheStoredBufferAndStatsResetOnRead) {
    AudioQueue q(0, kLarge, std::make_unique<QueueStrategy>(0));
    for (uint32_t i = 0; i < 4; ++i) {
        q.tryEnqueue(packet(i));
    }
    EXPECT_EQ(q.size(), std::make_pair(uint64_t{4}, uint64_t{4}));
    EXPECT_EQ(q.size(), std::make_pair(uint64_t{4}, uint64_t{0}));  // no offer since: peak 0
    q.tryEnqueue(packet(4));                                          // finds 4, stores: peak 5
    EXPECT_EQ(q.size(), std::make_pair(uint64_t{5}, uint64_t{5}));
    pop(q);
    EXPECT_EQ(q.size(), std::make_pair(uint64_t{4}, uint64_t{0}));
    EXPECT_EQ(q.collectDiscardedBufferCount(), 0u);
}

TEST(AudioQueue, DroppedOffersAreCountedAndPeakTheLevelFound) {
    FakeClock::reset();
    AudioQueue q(0, 3, std::make_unique<QueueStrategy>(0, FakeClock::read));
    for (uint32_t i = 0; i < 6; ++i) {  // the 5th and 6th find more than 3: PreEmptying, overflow
        ASSERT_TRUE(q.tryEnqueue(packet(i)));
    }
    FakeClock::advanceMs(1000);
    pop(q);
    pop(q);
    q.size();
    EXPECT_FALSE(q.tryEnqueue(packet(6)));  // finds 4: Emptying drops it
    EXPECT_FALSE(q.tryEnqueue(packet(7)));
    EXPECT_EQ(q.size(), std::make_pair(uint64_t{4}, uint64_t{4}));
    EXPECT_EQ(q.collectDiscardedBufferCount(), 2u);
    EXPECT_EQ(q.collectDiscardedBufferCount(), 0u);
    EXPECT_EQ(popAll(q), range(2, 6));
    EXPECT_TRUE(q.tryEnqueue(packet(8)));  // finds 0 = min: stored again
    EXPECT_EQ(popAll(q), std::vector<uint32_t>{8});
}

TEST(AudioQueue, FailedBlockAllocationFreesAndCountsTheBuffer) {
    AudioQueue q(0, kLarge, std::make_unique<QueueStrategy>(0));
    for (uint32_t i = 0; i < 15; ++i) {  // fills the first block
        ASSERT_TRUE(q.tryEnqueue(packet(i)));
    }
    const auto live = alloc_hooks::liveObjects();
    alloc_hooks::setFailMalloc(true);
    const bool stored = q.tryEnqueue(packet(15, 1920));  // needs a new block
    alloc_hooks::setFailMalloc(false);
    EXPECT_FALSE(stored);
    EXPECT_EQ(alloc_hooks::liveObjects(), live);  // the copy was freed
    EXPECT_EQ(q.size(), std::make_pair(uint64_t{15}, uint64_t{15}));
    EXPECT_EQ(q.collectDiscardedBufferCount(), 1u);

    for (uint32_t i = 16; i < 40; ++i) {  // growth works again afterwards
        ASSERT_TRUE(q.tryEnqueue(packet(i)));
    }
    auto expected = range(0, 15);
    for (uint32_t i : range(16, 40)) {
        expected.push_back(i);
    }
    EXPECT_EQ(popAll(q), expected);
}

TEST(AudioQueue, FailedCopyThrowsAndStoresNothing) {
    AudioQueue q(0, kLarge, std::make_unique<QueueStrategy>(0));
    ASSERT_TRUE(q.tryEnqueue(packet(0)));
    auto offerWithoutMemory = [&] {
        alloc_hooks::setFailNew(true);
        try {
            q.tryEnqueue(packet(1, 1920));
        } catch (...) {
            alloc_hooks::setFailNew(false);
            throw;
        }
        alloc_hooks::setFailNew(false);
    };
    EXPECT_THROW(offerWithoutMemory(), std::bad_alloc);
    EXPECT_EQ(q.size().first, 1u);
    EXPECT_EQ(q.collectDiscardedBufferCount(), 0u);
    EXPECT_EQ(popAll(q), std::vector<uint32_t>{0});
}

TEST(AudioQueue, ClearFreesWaitingBuffersEvenWhileHolding) {
    const auto live = alloc_hooks::liveObjects();
    {
        AudioQueue q(100, kLarge, std::make_unique<QueueStrategy>(0));
        for (uint32_t i = 0; i < 40; ++i) {
            q.tryEnqueue(packet(i, 256));
        }
        EXPECT_EQ(pop(q), nullptr);  // holding
        q.clear();
        EXPECT_EQ(q.size().first, 0u);
        // Only the queue's own strategy is left.
        EXPECT_EQ(alloc_hooks::liveObjects(), live + 1);
    }
    EXPECT_EQ(alloc_hooks::liveObjects(), live);
}

TEST(AudioQueue, DestructionFreesBuffersStillQueued) {
    const auto live = alloc_hooks::liveObjects();
    {
        AudioQueue q(0, kLarge, std::make_unique<QueueStrategy>(0));
        for (uint32_t i = 0; i < 600; ++i) {
            q.tryEnqueue(packet(i, 1920));
        }
        pop(q);
    }
    EXPECT_EQ(alloc_hooks::liveObjects(), live);
}

// Spent buffers handed back by the consumer are reused by the producer's next offers: a buffer of
// the same size then costs no allocation, and what the spares held is overwritten, never played.
TEST(AudioQueue, RecycledBuffersAreReusedWithoutAllocating) {
    AudioQueue q(0, kLarge, std::make_unique<QueueStrategy>(0));
    for (uint32_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(q.tryEnqueue(packet(i, 1920)));
    }
    for (int i = 0; i < 4; ++i) {
        q.recycle(q.tryPop());
    }
    std::vector<std::vector<uint8_t>> next;
    for (uint32_t i = 10; i < 14; ++i) {
        next.push_back(packet(i, i == 13 ? 7 : 1920));  // a shorter one shrinks to its size
    }
    const auto before = alloc_hooks::allocations();
    for (const auto& data : next) {
        ASSERT_TRUE(q.tryEnqueue(data));
    }
    EXPECT_EQ(alloc_hooks::allocations(), before) << "the spare buffers were not reused";
    for (uint32_t i = 10; i < 14; ++i) {
        auto buf = pop(q);
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(seqOf(*buf), i);
        EXPECT_EQ(buf->data.size(), i == 13 ? 7u : 1920u);
        EXPECT_EQ(buf->data.back(), 0xA5);
    }
    EXPECT_EQ(pop(q), nullptr);
    q.recycle(nullptr);  // a callback that got nothing may hand back its null
}

TEST(AudioQueue, DestructionFreesRecycledAndSpareBuffers) {
    const auto live = alloc_hooks::liveObjects();
    {
        AudioQueue q(0, kLarge, std::make_unique<QueueStrategy>(0));
        for (uint32_t i = 0; i < 40; ++i) {
            q.tryEnqueue(packet(i, 1920));
        }
        for (int i = 0; i < 30; ++i) {
            q.recycle(q.tryPop());
        }
        q.tryEnqueue(packet(40, 1920));  // takes the 30 back: keeps a few, frees the others
        for (int i = 0; i < 5; ++i) {
            q.recycle(q.tryPop());  // left on the way back
        }
    }
    EXPECT_EQ(alloc_hooks::liveObjects(), live);
}

}  // namespace
