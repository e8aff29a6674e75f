// The voice-detection cutoff, driven through the clock seam.
#include "signals.hpp"

#include "noise/NoiseManagerImpl.hpp"

#include <cmath>

using lx_noise::NoiseManagerImpl;
using namespace noise_test;

namespace {

struct FakeClock {
    double nowMs = 0.0;
    NoiseManagerImpl::Clock clock() {
        return [this] { return nowMs; };
    }
};

std::vector<uint8_t> noiseFrame(uint32_t seed) {
    const auto noise = whiteNoise(kFrameSamples, 4000.0, seed);
    std::vector<int16_t> s(kFrameSamples);
    for (int i = 0; i < kFrameSamples; ++i) s[i] = clamp16(noise[i]);
    return toBytes(s.data(), s.size());
}

bool allZero(const std::vector<uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

// Threshold 0.5, hold 500 ms. Steps run in order on one fresh instance.
TEST(NoiseCutoff, DecisionFollowsThresholdAndHold) {
    FakeClock t;
    NoiseManagerImpl nm(t.clock());
    nm.enableVoiceDetectionCutoff(500, 0.5f, 0.0f);
    const float below = std::nextafter(0.5f, 0.0f);
    const float above = std::nextafter(0.5f, 1.0f);
    struct Step {
        double nowMs;
        float p;
        bool processed;
        const char* what;
    } steps[] = {
        {499.0, 0.0f, true, "no voice yet, but the clock is still within the hold of time 0"},
        {500.0, below, false, "no voice yet and the clock has reached the hold: silenced"},
        {10000.0, below, false, "just below the threshold is not voice"},
        {10000.0, 0.5f, true, "exactly the threshold is voice and restarts the hold"},
        {10499.9, 0.0f, true, "just within the hold"},
        {10500.0, 0.0f, false, "elapsed == hold: silenced"},
        {10600.0, above, true, "above the threshold is voice"},
        {11099.0, below, true, "hold restarted at 10600"},
        {11100.0, below, false, "hold from 10600 ran out"},
    };
    for (const auto& s : steps) {
        t.nowMs = s.nowMs;
        EXPECT_EQ(nm.canSendProcessedFrames(s.p), s.processed) << s.what << " (t=" << s.nowMs << ")";
    }
}

TEST(NoiseCutoff, FreshInstanceSilencesAFirstFrameWithoutVoice) {
    FakeClock t{1000.0};
    NoiseManagerImpl nm(t.clock());
    // A threshold above any probability makes every frame count as non-voice.
    nm.enableVoiceDetectionCutoff(500, 1.5f, 0.0f);
    auto out = nm.processFrame(noiseFrame(1), 0, kFrameBytes);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->size(), static_cast<size_t>(kFrameBytes));
    EXPECT_TRUE(allZero(*out));

    // Disabling lets the next frame through processed; the clock is no longer consulted.
    nm.disableVoiceDetectionCutoff();
    out = nm.processFrame(noiseFrame(2), 0, kFrameBytes);
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(allZero(*out));
}

// Silenced frames still go through the suppressor: after a silenced stretch the output equals
// that of an instance that processed every frame without a cutoff.
TEST(NoiseCutoff, SilencedFramesStillAdvanceTheSuppressorState) {
    FakeClock t{10000.0};
    NoiseManagerImpl cut(t.clock());
    NoiseManagerImpl plain(t.clock());
    cut.enableVoiceDetectionCutoff(500, 1.5f, 0.0f);
    for (uint32_t f = 0; f < 10; ++f) {
        const auto frame = noiseFrame(100 + f);
        auto a = cut.processFrame(frame, 0, kFrameBytes);
        auto b = plain.processFrame(frame, 0, kFrameBytes);
        ASSERT_TRUE(a && b);
        EXPECT_TRUE(allZero(*a));
        EXPECT_FALSE(allZero(*b));
    }
    cut.disableVoiceDetectionCutoff();
    const auto next = noiseFrame(200);
    EXPECT_EQ(cut.processFrame(next, 0, kFrameBytes).value(), plain.processFrame(next, 0, kFrameBytes).value());
}

// Wrong sizes and ranges outside the array are refused without touching any state; the
// following good frame gives what an untouched instance gives.
TEST(NoiseFrameArguments, BadSizesAndRangesAreErrorOutcomes) {
    NoiseManagerImpl nm, reference;
    ASSERT_EQ(nm.getRequiredSamplesCount(), kFrameSamples);
    const auto frame = noiseFrame(3);
    std::vector<uint8_t> padded(frame.size() + 4, 0);
    std::copy(frame.begin(), frame.end(), padded.begin() + 2);
    struct Case {
        size_t arrayBytes;
        int32_t offset, size;
        const char* error;
    } cases[] = {
        {960, 0, 958, "size 958 != 960"},
        {970, 0, 962, "size 962 != 960"},
        {960, 0, -960, "size -960 != 960"},
        {0, 0, 0, "size 0 != 960"},
        {960, -1, 960, "offset -1 < 0"},
        {960, INT32_MIN, 960, "offset -2147483648 < 0"},
        {964, 5, 960, "offset 5 + size 960 > 964"},
        {959, 0, 960, "offset 0 + size 960 > 959"},
        {960, INT32_MAX, 960, "offset 2147483647 + size 960 > 960"},
        {0, 0, 960, "offset 0 + size 960 > 0"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> array(c.arrayBytes, 0x55);
        auto r = nm.processFrame(array, c.offset, c.size);
        ASSERT_FALSE(r.has_value()) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
    auto a = nm.processFrame(padded, 2, kFrameBytes);
    auto b = reference.processFrame(frame, 0, kFrameBytes);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
}

// A blend far outside 0...1 drives the result past the 16-bit range: it saturates at the
// rails with the input's sign instead of wrapping around.
TEST(NoiseBlend, OutOfRangeResultsSaturate) {
    NoiseManagerImpl nm;
    nm.enableVoiceDetectionCutoff(500, 0.0f, 1000.0f);  // threshold 0: every frame is voice
    for (int f = 0; f < 5; ++f) {
        std::vector<int16_t> in(kFrameSamples);
        for (int i = 0; i < kFrameSamples; ++i) in[i] = ((i / 24) % 2) ? 1000 : -1000;
        const auto out = toSamples(nm.processFrame(toBytes(in.data(), in.size()), 0, kFrameBytes).value());
        for (int i = 0; i < kFrameSamples; ++i)
            ASSERT_EQ(out[i], in[i] > 0 ? 32767 : -32768) << "frame " << f << " sample " << i;
    }
}
