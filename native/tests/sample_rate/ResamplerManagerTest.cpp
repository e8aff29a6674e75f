// Converter ownership. These tests prove their point under AddressSanitizer (scripts/test runs
// them there with leak detection): a converter that is never released shows as a leak, one
// released twice as a double free.
#include "sample_rate/ResamplerManager.hpp"
#include "sample_rate/ResamplerManagerImpl.hpp"

#include "queue/alloc_hooks.hpp"

#include <gtest/gtest.h>
#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <tuple>

using lx_sample_rate::ResamplerManager;
using lx_sample_rate::ResamplerManagerImpl;

namespace {

std::vector<uint8_t> silence(size_t frames, int channels) { return std::vector<uint8_t>(frames * channels * 2); }

TEST(ResamplerManager, ReleasesTheConverterWhenDestroyIsNeverCalled) {
    for (int type : {SRC_SINC_BEST_QUALITY, SRC_SINC_FASTEST, SRC_LINEAR}) {
        auto r = ResamplerManager::create(type, 48000, 16000, 16, 2);
        EXPECT_EQ(r->process(silence(480, 2)).size() % 4, 0u);
    }
}

TEST(ResamplerManager, DestroyReleasesOnceAndProcessAfterItThrows) {
    auto r = ResamplerManager::create(SRC_SINC_MEDIUM_QUALITY, 44100, 48000, 16, 1);
    r->process(silence(441, 1));
    r->destroy();
    r->destroy();
    EXPECT_THROW(r->process(silence(441, 1)), std::logic_error);
    EXPECT_THROW(r->process({}), std::logic_error);
    r.reset();  // the destructor must not release the converter again
}

// An empty first chunk leaves the instance's buffers without storage; UndefinedBehaviorSanitizer
// caught the null that moving no carried frames then handed memmove.
TEST(ResamplerManager, EmptyChunksBeforeAndAfterAudioGiveNothingAndBreakNothing) {
    auto r = ResamplerManager::create(SRC_SINC_FASTEST, 48000, 16000, 16, 1);
    EXPECT_TRUE(r->process({}).empty());
    EXPECT_TRUE(r->process({0x01}).empty());  // half a sample: no whole frame
    EXPECT_EQ(r->process(silence(4800, 1)).size() % 2, 0u);
    EXPECT_TRUE(r->process({}).empty());
}

TEST(ResamplerManager, RefusedConverterIsNotReleased) {
    auto r = ResamplerManager::create(99, 48000, 16000, 16, 1);
    EXPECT_THROW(r->process(silence(480, 1)), std::runtime_error);
    r->destroy();
}

// The float buffers are kept and grown from call to call, with the frames the converter left
// unused carried at their front: however a stream is cut into chunks, it converts to the same
// audio. (libsamplerate's linear converter itself differs by a rounding between cuttings.)
TEST(ResamplerManager, ChunkSizesThatGrowAndShrinkGiveTheSameStream) {
    constexpr int kChannels = 2;
    constexpr size_t kFrames = 20000;
    std::vector<int16_t> tone(kFrames * kChannels);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(12000 * std::sin(0.013 * (i / kChannels)));
    const auto* bytes = reinterpret_cast<const uint8_t*>(tone.data());

    for (auto [type, from, to] : {std::tuple{SRC_SINC_FASTEST, 44100.0, 48000.0}, {SRC_SINC_FASTEST, 48000.0, 16000.0},
                                  {SRC_SINC_MEDIUM_QUALITY, 48000.0, 44100.0}, {SRC_ZERO_ORDER_HOLD, 8000.0, 48000.0}}) {
        auto stream = [&](const std::vector<size_t>& chunkFrames) {
            auto r = ResamplerManager::create(type, from, to, 16, kChannels);
            std::vector<uint8_t> out;
            for (size_t at = 0, i = 0; at < kFrames; ++i) {
                const size_t n = std::min(chunkFrames[i % chunkFrames.size()], kFrames - at);
                const auto got = r->process({bytes + at * kChannels * 2, bytes + (at + n) * kChannels * 2});
                out.insert(out.end(), got.begin(), got.end());
                at += n;
            }
            return out;
        };
        const auto steady = stream({441});
        const auto varied = stream({480, 3, 1000, 0, 77, 4000, 1, 441});
        const size_t common = std::min(steady.size(), varied.size());
        ASSERT_GT(common, kFrames * kChannels * 2 * to / from * 0.95);  // nearly all of the stream
        EXPECT_TRUE(std::equal(steady.begin(), steady.begin() + common, varied.begin()))
            << "converter " << type << ", " << from << " -> " << to;
    }
}

// The JNI glue's path (prepare, takeInput, convert: the chunk converted where it lies, the result
// read from the instance) gives the stream that process() gives, and allocates nothing once a
// steady chunk size has grown the buffers (the first chunks may grow them as carried frames
// appear).
TEST(ResamplerManager, StepwiseConversionMatchesProcessAndAllocatesNothingPerCall) {
    constexpr int kChannels = 2;
    std::vector<int16_t> tone(441 * 40 * kChannels);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(12000 * std::sin(0.021 * (i / kChannels)));
    const auto* bytes = reinterpret_cast<const uint8_t*>(tone.data());
    const size_t chunk = 441 * kChannels * 2;

    for (int type : {SRC_SINC_FASTEST, SRC_ZERO_ORDER_HOLD, SRC_LINEAR}) {
        ResamplerManagerImpl whole(type, 44100, 48000, 16, kChannels), stepwise(type, 44100, 48000, 16, kChannels);
        uint64_t allocationsLater = 0;
        for (size_t at = 0; at + chunk <= tone.size() * 2; at += chunk) {
            const auto expected = whole.process({bytes + at, bytes + at + chunk});
            const uint64_t before = alloc_hooks::allocations();
            stepwise.prepare(chunk);
            stepwise.takeInput(bytes + at, chunk);
            const auto got = stepwise.convert(chunk);
            if (at >= 10 * chunk) allocationsLater += alloc_hooks::allocations() - before;
            ASSERT_EQ(std::vector<uint8_t>(got.begin(), got.end()), expected) << "converter " << type << " at " << at;
        }
        EXPECT_EQ(allocationsLater, 0u) << "converter " << type;
    }
}

}  // namespace
