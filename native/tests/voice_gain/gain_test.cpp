// The gain controller on espeak-ng talkers with noise in their pauses (GainScene.hpp): quiet and
// loud microphones leave at the target, the pauses' noise is not raised, nothing reaches full
// scale, one gain serves both channels of a stereo stream, and a block allocates nothing.
#include "voice_gain/GainScene.hpp"

#include "voice/GainController.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using gain_scene::Scene;
using lx_voice::GainController;

#include "echo/CountingMalloc.hpp"  // counts every malloc of the process, the libraries' too

namespace {

// A sample of 32767 or more (in either direction) against full scale: what "clipped" means here.
const double kFullScaleDbfs = 20.0 * std::log10(32767.0 / 32768.0);

// Planar channels through a controller block by block; a target change at `changeAt` seconds.
std::vector<std::vector<float>> run(GainController& gc, std::vector<std::vector<float>> x, double changeAt = -1,
                                    int32_t changedTarget = 0) {
    const size_t n = static_cast<size_t>(gc.sampleRate() / 100);
    std::vector<float*> ptrs(x.size());
    for (size_t at = 0; at + n <= x[0].size(); at += n) {
        if (changeAt >= 0 && at == static_cast<size_t>(changeAt * gc.sampleRate())) gc.setTarget(changedTarget);
        for (size_t c = 0; c < x.size(); ++c) ptrs[c] = x[c].data() + at;
        gc.process(ptrs.data());
    }
    for (auto& ch : x) ch.resize(ch.size() / n * n);
    return x;
}

struct Case {
    int rate;
    int channels;
    double inputDbfs;
    int32_t target;
};

std::string name(const Case& c) {
    auto level = [](double v) { return (v < 0 ? "Minus" : "") + std::to_string(static_cast<int>(std::fabs(v))); };
    return std::to_string(c.rate) + "Hz" + std::to_string(c.channels) + "ch" + level(c.inputDbfs) + "In" +
           level(c.target) + "Target";
}

class GainGoals : public ::testing::TestWithParam<Case> {};

// From 3 s on, every second of talk is within 3 dB of the target and so is the whole; the noise
// in the pauses comes at most 6 dB closer to the speech than it was; no sample reaches full scale.
TEST_P(GainGoals, TalkerLeavesAtTheTarget) {
    const Case k = GetParam();
    const Scene s = gain_scene::makeScene(k.rate, 15.0, k.inputDbfs);
    GainController gc(k.rate, k.channels);
    gc.setTarget(k.target);
    const auto out = run(gc, std::vector<std::vector<float>>(static_cast<size_t>(k.channels), s.in));
    const auto m = gain_scene::measure(s, out[0], k.target);
    EXPECT_NEAR(m.levelDbfs, k.target, 3.0);
    EXPECT_GE(m.settledAfter, 0.0) << "a second of talk near the end is more than 3 dB off";
    EXPECT_LE(m.settledAfter, 3.0) << "worst second after 3 s: " << m.worstDb << " dB off";
    EXPECT_GE(m.gapOutDb, m.gapInDb - 6.0) << "the pauses' noise came closer to the speech";
    EXPECT_LT(m.peakDbfs, kFullScaleDbfs) << "a sample at full scale";
    EXPECT_NEAR(gc.gainDb(), k.target - k.inputDbfs, 4.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, GainGoals,
                         ::testing::Values(Case{48000, 1, -45, -26}, Case{48000, 1, -15, -26}, Case{16000, 1, -45, -26},
                                           Case{16000, 1, -15, -26}, Case{32000, 1, -45, -26}, Case{8000, 1, -15, -26},
                                           Case{48000, 1, -45, -20}, Case{48000, 1, -15, -20}, Case{48000, 1, -15, -35},
                                           Case{48000, 2, -45, -26}, Case{16000, 2, -15, -26}),
                         [](const auto& info) { return name(info.param); });

// A stereo stream whose channels differ (the right one 12 dB quieter, with noise of its own) gets
// one gain: every output sample is its input times the same factor in both channels, the right
// channel stays 12 dB below the left, and the channels' mean, which the level is judged on,
// leaves at the target.
TEST(GainController, StereoChannelsShareOneGain) {
    const int rate = 48000;
    const Scene left = gain_scene::makeScene(rate, 8.0, -40.0);
    const auto hiss = echo_scene::noise(left.in.size(), -75.0, 0x1234567u);
    std::vector<float> right(left.in.size());
    for (size_t i = 0; i < right.size(); ++i) right[i] = left.in[i] * 0.25f + hiss[i];
    GainController gc(rate, 2);
    const auto out = run(gc, {left.in, right});
    double worst = 0;
    for (size_t i = 0; i < out[0].size(); ++i) {
        if (std::fabs(left.in[i]) < 4.0f || std::fabs(right[i]) < 4.0f) continue;  // the ratio is rounding there
        const double gl = out[0][i] / left.in[i], gr = out[1][i] / right[i];
        worst = std::max(worst, std::fabs(20.0 * std::log10(gr / gl)));
    }
    EXPECT_LT(worst, 0.01) << "dB between the channels' gains";
    const size_t from = 3 * static_cast<size_t>(rate);
    const double lo = speech_level::activeLevel(out[0], from, out[0].size(), rate).dbfs;
    const double ro = speech_level::activeLevel(out[1], from, out[1].size(), rate).dbfs;
    EXPECT_NEAR(ro - lo, 20.0 * std::log10(0.25), 0.5);
    std::vector<float> mean(out[0].size());
    for (size_t i = 0; i < mean.size(); ++i) mean[i] = 0.5f * (out[0][i] + out[1][i]);
    EXPECT_NEAR(speech_level::activeLevel(mean, from, mean.size(), rate).dbfs, -26.0, 3.0);
}

// A target changed in the middle of a stream is reached within a second, without a full-scale
// sample on the way up.
TEST(GainController, NewTargetReachedWithinASecond) {
    const int rate = 48000;
    const Scene s = gain_scene::makeScene(rate, 15.0, -30.0);
    GainController gc(rate, 1);
    const auto out = run(gc, {s.in}, 7.5, -18);
    const auto after = gain_scene::measure(s, out[0], -18, 8.5);
    EXPECT_NEAR(after.levelDbfs, -18.0, 3.0);
    EXPECT_GE(after.settledAfter, 0.0) << "a second of talk near the end is more than 3 dB off";
    EXPECT_LE(after.settledAfter, 8.5) << "worst second after 8.5 s: " << after.worstDb << " dB off";
    EXPECT_LT(after.peakDbfs, kFullScaleDbfs);
}

// Noise alone (a microphone on, nobody talking) is left as it is: the gain only moves on speech.
TEST(GainController, NoiseAloneIsNotRaised) {
    const int rate = 48000;
    GainController gc(rate, 1);
    const auto out = run(gc, {echo_scene::noise(10 * static_cast<size_t>(rate), -60.0, 0x600dcafeu)});
    EXPECT_LT(speech_level::rmsDbfs(out[0], 5 * static_cast<size_t>(rate), out[0].size()), -57.0);
    EXPECT_LT(gc.gainDb(), 3.0);
}

// After reset the adaptation is gone: the gain a quiet talker needed is not carried into the
// next stream's first blocks (noise before anyone talks).
// While the far end talks alone the capture is only the echo's residue, quiet: a controller told
// so (listen false) holds the gain it had for the talker instead of raising it on the residue, so
// that the talker's next words do not come out too loud.
TEST(GainController, TheEchosResidueDoesNotRaiseTheGain) {
    for (const bool listen : {false, true}) {
        GainController gc(48000, 1);
        run(gc, {gain_scene::makeScene(48000, 6.0, -15.0).in});  // a loud talker: the gain goes down
        const double held = gc.gainDb();
        ASSERT_LT(held, -5.0);
        auto residue = gain_scene::makeScene(48000, 4.0, -50.0).in;
        std::vector<float*> ptrs(1);
        for (size_t at = 0; at + 480 <= residue.size(); at += 480) {
            ptrs[0] = residue.data() + at;
            gc.process(ptrs.data(), listen);
        }
        if (!listen) {
            EXPECT_NEAR(gc.gainDb(), held, 0.5);
        } else {
            EXPECT_GT(gc.gainDb(), held + 10.0) << "a residue heard as speech raises the gain: the case above means something";
        }
    }
}

TEST(GainController, ResetForgetsTheGain) {
    const int rate = 16000;
    GainController gc(rate, 1);
    run(gc, {gain_scene::makeScene(rate, 8.0, -45.0).in});
    ASSERT_GT(gc.gainDb(), 12.0);
    gc.reset();
    EXPECT_EQ(gc.gainDb(), 0.0);
    const Scene next = gain_scene::makeScene(rate, 0.4, -15.0);
    const auto out = run(gc, {next.in});
    EXPECT_NEAR(gc.gainDb(), 0.0, 1.0);
    EXPECT_NEAR(speech_level::rmsDbfs(out[0], 0, out[0].size()), speech_level::rmsDbfs(next.in, 0, out[0].size()), 1.0);
}

TEST(GainController, RefusesFormatsItCannotServeAndClampsTheTarget) {
    for (const auto& [rate, channels] : {std::pair{44100, 1}, {0, 1}, {-16000, 1}, {16000, 0}, {16000, 3}, {96000, 2}}) {
        EXPECT_THROW(GainController(rate, channels), std::invalid_argument) << rate << " Hz, " << channels;
    }
    GainController gc(16000, 1);
    for (const auto& [asked, got] : {std::pair{-60, -35}, {-35, -35}, {-26, -26}, {-10, -10}, {0, -10}, {INT32_MIN, -35}}) {
        gc.setTarget(asked);
        EXPECT_EQ(gc.target(), got) << asked;
    }
}

// The capture thread's rule: once the controller is made, a block, and a target change between
// blocks, allocate nothing (the hooks above see every malloc, calloc and realloc of the process,
// operator new included).
TEST(GainController, BlocksAllocateNothing) {
#if PELLUCAST_COUNTS_ALLOCATIONS
    for (const auto& [rate, channels] : {std::pair{48000, 1}, {48000, 2}, {16000, 1}, {8000, 2}}) {
        const Scene s = gain_scene::makeScene(rate, 4.0, -40.0);
        std::vector<float> l = s.in, r = s.in;
        GainController gc(rate, channels);
        const size_t n = static_cast<size_t>(rate / 100);
        uint64_t during = 0;
        for (size_t at = 0; at + n <= l.size(); at += n) {
            float* ptrs[2] = {l.data() + at, r.data() + at};
            const uint64_t before = counting_malloc::allocations();
            if (at % (50 * n) == 0) gc.setTarget(at % (100 * n) == 0 ? -20 : -26);
            gc.process(ptrs);
            (void)gc.gainDb();
            during += counting_malloc::allocations() - before;
        }
        EXPECT_EQ(during, 0u) << rate << " Hz, " << channels << " channel(s)";
    }
#else
    GTEST_SKIP() << "the sanitizers own malloc in this build";
#endif
}

}  // namespace
