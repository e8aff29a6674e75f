// The echo canceller on the synthetic echo path of EchoScene.hpp: the echo goes, the near end
// stays, and blocks of the wrong size are refused without disturbing the stream.
#include "echo/EchoScene.hpp"

#include "echo/EchoCanceller.hpp"
#include "echo/EchoCancellerImpl.hpp"
#include "echo/SpeexPath.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>

using namespace echo_scene;
using lx_echo::EchoCanceller;

#include "echo/CountingMalloc.hpp"  // counts every malloc of the process, the libraries' too

namespace {

// Runs the scene through a canceller block by block, the same mono signal in every channel;
// returns channel 0 of the output.
std::vector<float> cancel(EchoCanceller& c, const Scene& s, int channels) {
    const size_t n = static_cast<size_t>(s.rate / 100);
    std::vector<float> out;
    std::vector<float> far(n * static_cast<size_t>(channels)), mic(far.size());
    for (size_t at = 0; at + n <= s.mic.size(); at += n) {
        for (size_t i = 0; i < n; ++i) {
            for (int ch = 0; ch < channels; ++ch) {
                far[i * static_cast<size_t>(channels) + static_cast<size_t>(ch)] = s.far[at + i];
                mic[i * static_cast<size_t>(channels) + static_cast<size_t>(ch)] = s.mic[at + i];
            }
        }
        c.analyzeRender(pcmBytes(far, 0, far.size()));
        std::vector<float> block;
        appendPcm(block, c.processCapture(pcmBytes(mic, 0, mic.size())));
        for (size_t i = 0; i < n; ++i) out.push_back(block[i * static_cast<size_t>(channels)]);
    }
    out.resize(s.mic.size(), 0.0f);
    return out;
}

struct Format {
    int rate;
    int channels;
};

class EchoReduced : public ::testing::TestWithParam<Format> {};

// Far end alone through a 60 ms room: after 5 s the echo is at least 30 dB down, and the
// canceller's own measure says it took some out.
TEST_P(EchoReduced, OnTheSyntheticPath) {
    const auto [rate, channels] = GetParam();
    const Scene s = makeScene(rate, 8.0, 60.0, -1, 0, -1);
    auto c = EchoCanceller::create(rate, channels);
    EXPECT_EQ(c->getFrameBytes(), rate / 100 * channels * 2);
    const auto out = cancel(*c, s, channels);
    const size_t R = static_cast<size_t>(rate);
    const double erle = erleDb(s.mic, out, 5 * R, 8 * R);
    EXPECT_GE(erle, 30.0) << rate << " Hz, " << channels << " channel(s)";
    const auto stats = c->getStats();
    EXPECT_GE(stats.echoReturnLossEnhancementDb, 10.0);
    EXPECT_GT(stats.delayMs, 0);
    EXPECT_LT(stats.delayMs, 200);
}

INSTANTIATE_TEST_SUITE_P(Formats, EchoReduced,
                         ::testing::Values(Format{48000, 1}, Format{16000, 1}, Format{48000, 2}, Format{16000, 2}),
                         [](const auto& info) {
                             return std::to_string(info.param.rate) + "Hz" + std::to_string(info.param.channels) + "ch";
                         });

// Single talk for 5 s, then both ends talk. A canceller that takes the near end apart while the
// far end talks (WebRTC's suppressor alone keeps it at about 0.72) or one whose outputs are not
// brought to one lag fails the correlation; one that lets the echo through fails the reduction.
class DoubleTalk : public ::testing::TestWithParam<Format> {};

TEST_P(DoubleTalk, NearEndPreserved) {
    const auto [rate, channels] = GetParam();
    const Scene s = makeScene(rate, 11.0, 60.0, -1, 0, 5.0);
    auto c = EchoCanceller::create(rate, channels);
    const auto out = cancel(*c, s, channels);
    const size_t R = static_cast<size_t>(rate);
    EXPECT_GE(erleDb(s.mic, out, 3 * R, 5 * R), 30.0);
    const auto [corr, lag] = alignedCorrelation(s.nearEnd, out, 6 * R, 11 * R, rate / 25);
    EXPECT_GE(corr, 0.85) << "lag " << lag;
    EXPECT_GT(db(power(out, 6 * R, 11 * R) / power(s.nearEnd, 6 * R, 11 * R)), -3.0);
}

INSTANTIATE_TEST_SUITE_P(Formats, DoubleTalk, ::testing::Values(Format{48000, 1}, Format{16000, 1}, Format{48000, 2}),
                         [](const auto& info) {
                             return std::to_string(info.param.rate) + "Hz" + std::to_string(info.param.channels) + "ch";
                         });

// The capture side runs on the audio thread: once the canceller is made, a block in and out
// allocates nothing, in our code or the libraries' (the counting hooks below see every malloc,
// calloc, realloc and operator new of the process).
TEST(EchoCanceller, BlocksAllocateNothing) {
#if PELLUCAST_COUNTS_ALLOCATIONS
    const Scene s = makeScene(48000, 3.0, 60.0, -1, 0, 1.5);
    lx_echo::EchoCancellerImpl c(48000, 1);
    std::vector<uint8_t> out(960);
    uint64_t during = 0;
    for (size_t at = 0; at + 480 <= s.mic.size(); at += 480) {
        const auto far = pcmBytes(s.far, at, 480), mic = pcmBytes(s.mic, at, 480);
        const uint64_t before = counting_malloc::allocations();
        c.analyzeRender(far.data(), far.size());
        c.processCaptureInto(mic.data(), mic.size(), out.data());
        during += counting_malloc::allocations() - before;
    }
    EXPECT_EQ(during, 0u);
#else
    GTEST_SKIP() << "the sanitizers own malloc in this build";
#endif
}

// A call renders on its playback thread and captures on its capture thread. The two sides run at
// once (the render side up to a few blocks ahead, as a device's buffer holds them): nothing is
// refused, ThreadSanitizer sees no race, and the echo still goes.
TEST(EchoCanceller, RenderAndCaptureOnTwoThreads) {
    const Scene s = makeScene(48000, 8.0, 60.0, -1, 0, -1);
    lx_echo::EchoCancellerImpl c(48000, 1);
    const size_t n = 480, blocks = s.mic.size() / n;
    std::atomic<size_t> rendered{0}, captured{0};
    std::thread render([&] {
        for (size_t b = 0; b < blocks; ++b) {
            while (b >= captured.load() + 3) std::this_thread::yield();
            const auto far = pcmBytes(s.far, b * n, n);
            c.analyzeRender(far.data(), far.size());
            rendered.store(b + 1);
        }
    });
    std::vector<float> out;
    std::vector<uint8_t> block(2 * n);
    for (size_t b = 0; b < blocks; ++b) {
        while (rendered.load() <= b) std::this_thread::yield();
        const auto mic = pcmBytes(s.mic, b * n, n);
        c.processCaptureInto(mic.data(), mic.size(), block.data());
        appendPcm(out, block);
        captured.store(b + 1);
    }
    render.join();
    EXPECT_EQ(c.renderDropped(), 0u);
    EXPECT_GE(erleDb(s.mic, out, 5 * 48000, 8 * 48000), 30.0);
}

TEST(EchoCanceller, BlocksOfAnotherSizeAreRefusedAndChangeNothing) {
    auto refused = EchoCanceller::create(48000, 2);
    auto fresh = EchoCanceller::create(48000, 2);
    const Scene s = makeScene(48000, 1.0, 60.0, -1, 0, -1);
    struct Case {
        bool render;
        size_t bytes;
    };
    for (const Case k : {Case{true, 1918}, Case{true, 960}, Case{false, 1922}, Case{false, 0}, Case{false, 320}}) {
        const std::vector<uint8_t> block(k.bytes, 1);
        const char* side = k.render ? "render" : "capture";
        try {
            if (k.render) {
                refused->analyzeRender(block);
            } else {
                (void)refused->processCapture(block);
            }
            ADD_FAILURE() << side << " block of " << k.bytes << " bytes was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("echo canceller: ") + side + " block of " +
                                                 std::to_string(k.bytes) +
                                                 " bytes, expected 1920 (10 ms at 48000 Hz, 2 channels, 16-bit)");
        }
    }
    // The refusals fed nothing: both instances give the same output for the same stream.
    std::vector<float> far2, mic2;
    for (size_t i = 0; i < s.far.size(); ++i) far2.insert(far2.end(), 2, s.far[i]), mic2.insert(mic2.end(), 2, s.mic[i]);
    for (size_t at = 0; at + 960 <= far2.size(); at += 960) {
        const auto f = pcmBytes(far2, at, 960), m = pcmBytes(mic2, at, 960);
        refused->analyzeRender(f);
        fresh->analyzeRender(f);
        ASSERT_EQ(refused->processCapture(m), fresh->processCapture(m)) << "block at " << at / 960;
    }
}

TEST(EchoCanceller, UnsupportedFormatsAreRefused) {
    for (const auto [rate, channels] : {Format{44100, 1}, Format{0, 1}, Format{-16000, 1}, Format{96000, 2},
                                        Format{48000, 0}, Format{16000, 3}, Format{48000, -1}}) {
        EXPECT_THROW(EchoCanceller::create(rate, channels), std::invalid_argument) << rate << " Hz, " << channels;
    }
}

// A voice's lowest harmonics pass Speex's path as they came, where its canceller's own DC notch
// (about 46 Hz at 16 kHz, 130 Hz at 8 kHz) turned a 100 Hz fundamental by 55 degrees or more and
// left the shape at a correlation of 0.77 (0.23 at 8 kHz); a DC offset stays out.
TEST(SpeexPath, KeepsAVoicesLowHarmonicsAndNoDc) {
    for (const int rate : {48000, 16000, 8000}) {
        lx_echo::SpeexPath path(rate);
        const size_t n = static_cast<size_t>(rate / 100), total = static_cast<size_t>(rate) * 2;
        std::vector<int16_t> mic(total), out(total), silence(n, 0);
        std::vector<float> voice(total), heard(total);
        for (size_t i = 0; i < total; ++i) {
            double v = 0;
            for (int k = 1; k <= 8; ++k)
                v += 3000.0 / k * std::sin(2 * M_PI * 100.0 * k * static_cast<double>(i) / rate + 0.7 * k * k);
            voice[i] = static_cast<float>(v);
            mic[i] = static_cast<int16_t>(std::lround(v + 800.0));
        }
        for (size_t at = 0; at + n <= total; at += n) {
            path.render(silence.data());
            path.capture(mic.data() + at, out.data() + at);
        }
        double mean = 0;
        for (size_t i = 0; i < total; ++i) {
            heard[i] = out[i];
            if (i >= total / 2) mean += out[i];
        }
        mean /= static_cast<double>(total / 2);
        const auto [corr, lag] = alignedCorrelation(voice, heard, total / 2, total - path.lag() - 1, static_cast<int>(path.lag()) + 10);
        EXPECT_GE(corr, 0.98) << rate << " Hz, lag " << lag;
        EXPECT_LT(std::abs(mean), 20.0) << rate << " Hz";
    }
}

}  // namespace
