// The voice processor through its stream taps, as the streams call them, with a clock of the test's
// own: everything off passes bit for bit; a playback block becomes the echo's reference only once it
// is played; the echo goes whatever the playback stream's format; blocks that are not 10 ms give
// the same audio one block later; the attach rules; closing stops the processing; nothing allocates
// on the audio threads; the two sides on two threads at once.
#include "echo/EchoScene.hpp"

#include "platform/rtaudio6/RtAudio6.hpp"
#include "voice/VoiceProcessorImpl.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace echo_scene;
using lx_voice::CaptureTap;
using lx_voice::RenderTap;
using lx_voice::SampleFormat;
using lx_voice::StreamFormat;
using lx_voice::VoiceProcessorImpl;

#include "echo/CountingMalloc.hpp"

namespace {

std::atomic<int64_t> g_now{1'000'000'000'000};
int64_t testClock() noexcept { return g_now.load(); }
void advanceMs(double ms) { g_now.fetch_add(static_cast<int64_t>(ms * 1e6)); }

std::shared_ptr<VoiceProcessorImpl> makeProcessor(int rate, int channels) {
    return std::make_shared<VoiceProcessorImpl>(rate, channels, testClock);
}

// `x` (mono, 16-bit scale) from `from`, `frames` frames, in `channels` identical channels of `format`.
std::vector<unsigned char> streamBlock(const std::vector<float>& x, size_t from, size_t frames, int channels,
                                       SampleFormat format) {
    std::vector<int16_t> pcm(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) pcm[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = toPcm(x[from + i]);
    std::vector<unsigned char> out(pcm.size() * lx_voice::bytesPerSample(format));
    lx_voice::fromPcm16(format, pcm.data(), pcm.size(), out.data());
    return out;
}

// Channel 0 of a processed block back to floats.
void appendChannel0(std::vector<float>& to, const void* block, size_t frames, int channels, SampleFormat format) {
    std::vector<int16_t> pcm(frames * static_cast<size_t>(channels));
    lx_voice::toPcm16(format, block, pcm.size(), pcm.data());
    for (size_t i = 0; i < frames; ++i) to.push_back(pcm[i * static_cast<size_t>(channels)]);
}

// A call in lockstep: each 10 ms the playback block is played, then the microphone's block is
// captured, with both streams reporting no latency.
std::vector<float> runCall(VoiceProcessorImpl& p, RenderTap& render, CaptureTap& capture, const Scene& s,
                           int renderChannels, SampleFormat renderFormat, int captureChannels, SampleFormat captureFormat) {
    const size_t n = static_cast<size_t>(s.rate / 100);
    std::vector<float> out;
    for (size_t at = 0; at + n <= s.mic.size(); at += n) {
        rtaudio6::publishCallbackLatency(0);
        const auto far = streamBlock(s.far, at, n, renderChannels, renderFormat);
        render.played(far.data(), static_cast<unsigned>(n));
        advanceMs(10);
        const auto mic = streamBlock(s.mic, at, n, captureChannels, captureFormat);
        appendChannel0(out, capture.process(mic.data(), static_cast<unsigned>(n)), n, captureChannels, captureFormat);
    }
    (void)p;
    return out;
}

TEST(VoiceProcessor, EverythingOffPassesTheCaptureBitForBit) {
    for (const SampleFormat f : {SampleFormat::S8, SampleFormat::S16, SampleFormat::S24, SampleFormat::S32,
                                 SampleFormat::F32, SampleFormat::F64}) {
        auto p = makeProcessor(48000, 2);
        auto capture = p->attachCapture(StreamFormat{48000, 2, f}, 480, 0);
        std::vector<unsigned char> block(480 * 2 * lx_voice::bytesPerSample(f));
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 37 + 11);
        const std::vector<unsigned char> before = block;
        const void* out = capture->process(block.data(), 480);
        ASSERT_EQ(0, std::memcmp(out, before.data(), before.size())) << "format " << static_cast<int>(f);
        // Turned on and off again: unchanged again.
        p->setNoiseSuppression(true);
        (void)capture->process(block.data(), 480);
        p->setNoiseSuppression(false);
        EXPECT_EQ(0, std::memcmp(capture->process(block.data(), 480), before.data(), before.size()));
    }
}

// The statistics carry the streams' own figures: what the playback stream's back end said of the
// block's wait before the device, and what the capture's said of its block.
TEST(VoiceProcessor, TheStreamDelayIsTheStreamsOwnFigures) {
    auto p = makeProcessor(48000, 1);
    p->setEchoCancellation(true);
    auto render = p->attachRender(StreamFormat{48000, 1, SampleFormat::S16}, 0);
    auto capture = p->attachCapture(StreamFormat{48000, 1, SampleFormat::S16}, 480, 0);
    std::vector<unsigned char> block(960, 0);
    rtaudio6::publishCallbackLatency(4800);  // 100 ms before the device plays it
    render->played(block.data(), 480);
    rtaudio6::publishCallbackLatency(-96);  // a monitor's capture: 2 ms before it is played
    (void)capture->process(block.data(), 480);
    EXPECT_EQ(98, p->getStats().streamDelayMs);
}

struct Case {
    int rate, channels;                   // the processor's (and the capture's)
    int renderRate, renderChannels;       // the playback stream's
    SampleFormat renderFormat, captureFormat;
};

class EchoThroughTheTaps : public ::testing::TestWithParam<Case> {};

// The playback stream's blocks, in whatever format it plays, are the reference: after 5 s the echo
// is at least 30 dB down.
TEST_P(EchoThroughTheTaps, EchoReducedWhateverThePlaybackFormat) {
    const Case k = GetParam();
    const Scene s = makeScene(k.rate, 8.0, 60.0, -1, 0, -1);
    auto p = makeProcessor(k.rate, k.channels);
    p->setEchoCancellation(true);
    auto render = p->attachRender(StreamFormat{k.renderRate, k.renderChannels, k.renderFormat}, 0);
    auto capture = p->attachCapture(StreamFormat{k.rate, k.channels, k.captureFormat}, static_cast<unsigned>(k.rate / 100), 0);
    const auto out = runCall(*p, *render, *capture, s, k.renderChannels, k.renderFormat, k.channels, k.captureFormat);
    const size_t R = static_cast<size_t>(k.rate);
    EXPECT_GE(erleDb(s.mic, out, 5 * R, 8 * R), 30.0);
    EXPECT_GT(p->getStats().renderBlocks, 700);
    EXPECT_GE(p->getStats().echoReturnLossEnhancementDb, 25.0) << "the statistics should say what was measured";
}

INSTANTIATE_TEST_SUITE_P(
    Formats, EchoThroughTheTaps,
    ::testing::Values(Case{48000, 1, 48000, 1, SampleFormat::S16, SampleFormat::S16},
                      Case{48000, 1, 48000, 2, SampleFormat::F32, SampleFormat::F32},  // a stereo speaker, mixed down
                      Case{16000, 1, 16000, 1, SampleFormat::S32, SampleFormat::S16},
                      Case{48000, 2, 48000, 1, SampleFormat::S16, SampleFormat::S24}),
    [](const auto& info) {
        const Case& k = info.param;
        return std::to_string(k.rate) + "Hz" + std::to_string(k.channels) + "ch_render" + std::to_string(k.renderChannels) +
               "ch" + std::to_string(static_cast<int>(k.renderFormat));
    });

// The room's path gets 50 ms longer (a loopback reloaded, another route through the server): the
// aligner brings the echo back where the cancellers learnt it, and keeps them from the reference
// until then, so that what they learnt is still there when it does.
TEST(VoiceProcessor, AMovedRoomIsCancelledAgainAtOnce) {
    const int rate = 48000;
    const double changeAt = 5.0;
    Scene s;
    s.rate = rate;
    const size_t n = static_cast<size_t>(9.0 * rate), shift = static_cast<size_t>(0.05 * rate);
    s.far = loop(speech(kFarText, "en", rate, -20.0), n);
    const std::vector<float> echo = convolve(makeRoom(rate, 30.0, 20.0, -6.0, 0x9e3779b9u), s.far);
    const auto hiss = noise(n, -70.0, 0x2545f491u);
    s.mic.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const bool moved = i >= static_cast<size_t>(changeAt * rate);
        s.mic[i] = (moved ? (i >= shift ? echo[i - shift] : 0.0f) : echo[i]) + hiss[i];
    }
    auto p = makeProcessor(rate, 1);
    p->setEchoCancellation(true);
    auto render = p->attachRender(StreamFormat{rate, 1, SampleFormat::S16}, 0);
    auto capture = p->attachCapture(StreamFormat{rate, 1, SampleFormat::S16}, 480, 0);
    const auto out = runCall(*p, *render, *capture, s, 1, SampleFormat::S16, 1, SampleFormat::S16);
    const auto R = static_cast<size_t>(rate);
    EXPECT_GE(erleDb(s.mic, out, 3 * R, 5 * R), 30.0) << "before the move";
    EXPECT_GE(erleDb(s.mic, out, static_cast<size_t>((changeAt + 0.75) * rate), static_cast<size_t>((changeAt + 1.75) * rate)), 30.0);
}

// Callbacks of 256 frames are not whole 10 ms blocks: the processed audio is the same as with
// 480-frame callbacks, 480 frames later.
TEST(VoiceProcessor, BlocksThatAreNotTenMillisecondsGiveTheSameAudioOneBlockLater) {
    const Scene s = makeScene(48000, 2.0, 60.0, -1, 0, 0.0);
    std::vector<float> whole, odd;
    for (const unsigned frames : {480u, 256u}) {
        auto p = makeProcessor(48000, 1);
        p->setNoiseSuppression(true);
        auto capture = p->attachCapture(StreamFormat{48000, 1, SampleFormat::S16}, frames, 0);
        std::vector<float>& out = frames == 480 ? whole : odd;
        for (size_t at = 0; at + frames <= s.mic.size(); at += frames) {
            const auto mic = streamBlock(s.mic, at, frames, 1, SampleFormat::S16);
            appendChannel0(out, capture->process(mic.data(), frames), frames, 1, SampleFormat::S16);
        }
    }
    ASSERT_GT(odd.size(), 480u + 48000u);
    for (size_t i = 0; i < 48000; ++i) ASSERT_EQ(odd[i + 480], whole[i]) << "sample " << i;
    for (size_t i = 0; i < 480; ++i) ASSERT_EQ(odd[i], 0.0f);
}

TEST(VoiceProcessor, AttachRules) {
    // Refused before anything is sized by them (a rate of 0 once divided by zero on the way).
    for (const auto& [rate, channels] : {std::pair{44100, 1}, {0, 1}, {-16000, 1}, {8000, 1}, {48000, 3}, {48000, 0}})
        EXPECT_THROW(VoiceProcessorImpl(rate, channels), std::invalid_argument) << rate << " Hz, " << channels;
    auto p = makeProcessor(48000, 1);
    // The capture must be in the processor's format; the playback is converted.
    EXPECT_THROW(p->attachCapture(StreamFormat{44100, 1, SampleFormat::S16}, 441, 0), std::invalid_argument);
    EXPECT_THROW(p->attachCapture(StreamFormat{48000, 2, SampleFormat::S16}, 480, 0), std::invalid_argument);
    auto capture = p->attachCapture(StreamFormat{48000, 1, SampleFormat::F32}, 480, 0);
    EXPECT_THROW(p->attachCapture(StreamFormat{48000, 1, SampleFormat::F32}, 480, 0), std::logic_error);
    auto render = p->attachRender(StreamFormat{44100, 2, SampleFormat::S16}, 0);
    EXPECT_THROW(p->attachRender(StreamFormat{48000, 1, SampleFormat::S16}, 0), std::logic_error);
    // Either side may go first, and the side is free again.
    render.reset();
    EXPECT_NO_THROW(render = p->attachRender(StreamFormat{48000, 1, SampleFormat::S16}, 0));
    capture.reset();
    EXPECT_NO_THROW(capture = p->attachCapture(StreamFormat{48000, 1, SampleFormat::S16}, 480, 0));
    EXPECT_THROW(p->setGainControl(true, -36), std::invalid_argument);
    EXPECT_THROW(p->setGainControl(true, -9), std::invalid_argument);
}

// The application released the processor while its streams run: they go on unprocessed.
TEST(VoiceProcessor, ClosedWhileAttachedTheCapturePassesUnchanged) {
    auto p = makeProcessor(16000, 1);
    p->setNoiseSuppression(true);
    auto capture = p->attachCapture(StreamFormat{16000, 1, SampleFormat::S16}, 160, 0);
    std::vector<unsigned char> block(320);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 13);
    EXPECT_NE(capture->process(block.data(), 160), block.data());
    const int64_t processed = p->getStats().captureBlocks;
    p->close();
    EXPECT_EQ(capture->process(block.data(), 160), block.data());
    EXPECT_EQ(p->getStats().captureBlocks, processed);
}

// Once the taps are made, a block on either side allocates nothing, in our code or the libraries',
// after the capture's first call on its thread (the noise suppressor's library makes its FFT plans
// per thread: that call makes them, as the capture callback's first call attaches to the JVM),
// also when suppression is turned on only later.
TEST(VoiceProcessor, TheTapsAllocateNothing) {
#if PELLUCAST_COUNTS_ALLOCATIONS
    const Scene s = makeScene(48000, 2.0, 60.0, -1, 0, 1.0);
    auto p = makeProcessor(48000, 1);
    p->setEchoCancellation(true);
    p->setGainControl(true, -26);
    auto render = p->attachRender(StreamFormat{44100, 2, SampleFormat::F32}, 0);  // resampled and mixed
    auto capture = p->attachCapture(StreamFormat{48000, 1, SampleFormat::S16}, 256, 0);  // not whole blocks
    uint64_t during = 0;
    // A thread of its own, as a stream's: no frame has gone through the suppressor on it yet.
    std::thread([&] {
        for (size_t at = 0; at + 480 <= s.mic.size(); at += 480) {
            const auto far = streamBlock(s.far, at, 441, 2, SampleFormat::F32);
            const auto mic = streamBlock(s.mic, at, 480, 1, SampleFormat::S16);
            const uint64_t before = counting_malloc::allocations();  // the first block is not counted (see above)
            rtaudio6::publishCallbackLatency(0);
            render->played(far.data(), 441);
            advanceMs(5);
            (void)capture->process(mic.data(), 256);
            advanceMs(5);
            (void)capture->process(mic.data() + 512, 224);
            if (at > 0) during += counting_malloc::allocations() - before;
            if (at == 480 * 50) p->setNoiseSuppression(true);
        }
    }).join();
    EXPECT_EQ(during, 0u);
    EXPECT_GT(p->getStats().renderBlocks, 0);
#else
    GTEST_SKIP() << "the sanitizers own malloc in this build";
#endif
}

// A call plays on one thread and captures on another: ThreadSanitizer sees no race between the
// render ring, the settings and the statistics.
TEST(VoiceProcessor, RenderAndCaptureOnTwoThreads) {
    auto p = makeProcessor(48000, 1);
    p->setEchoCancellation(true);
    auto render = p->attachRender(StreamFormat{48000, 2, SampleFormat::S16}, 0);
    auto capture = p->attachCapture(StreamFormat{48000, 1, SampleFormat::S16}, 480, 0);
    std::atomic<bool> done{false};
    std::thread player([&] {
        std::vector<unsigned char> block(480 * 4, 3);
        for (int i = 0; i < 300; ++i) {
            render->played(block.data(), 480);
            std::this_thread::yield();
        }
        done = true;
    });
    std::thread settings([&] {
        for (int i = 0; !done; ++i) {
            p->setNoiseSuppression(i % 2 == 0);
            (void)p->getStats();
            std::this_thread::yield();
        }
    });
    std::vector<unsigned char> block(960, 5);
    for (int i = 0; i < 300; ++i) {
        advanceMs(10);
        (void)capture->process(block.data(), 480);
    }
    player.join();
    settings.join();
    EXPECT_EQ(300, p->getStats().captureBlocks);
}

}  // namespace
