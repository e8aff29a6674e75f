// The PulseAudio back end where the server changes under a running stream: the stream moved
// to another sink, the default switched, the sink suspended and resumed; status flags from the
// server's underflow and a capture that fell behind; a callback that closes another object's
// stream; the streams' latency figures against a loopback.
#include "platform/rtaudio6/RtAudio6.hpp"
#include "servers.hpp"

#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>
#include <vector>

using R6 = rtaudio6::RtAudio;
using namespace std::chrono_literals;
using testservers::waitUntil;

namespace {

// Written on the audio callback's thread and read by the test's, hence the atomics. With stallAt
// at -1 no callback stalls, since callbacks are numbered from 0 upwards.
struct Counter {
    std::atomic<int> calls{0};
    std::atomic<int> underflows{0};
    std::atomic<int> overflows{0};
    std::atomic<int> stallAt{-1};  // the callback of this number sleeps 300 ms
};

int count(void* out, void*, unsigned int frames, double, rtaudio6::RtAudioStreamStatus status, void* data) {
    auto* c = static_cast<Counter*>(data);
    // Four bytes a frame: two channels of 16-bit samples, so an output stream that uses this
    // callback must be opened as stereo SINT16. A capture stream has no output and passes null.
    if (out) std::memset(out, 0, frames * 4);
    if (status & RTAUDIO_OUTPUT_UNDERFLOW) c->underflows.fetch_add(1);
    if (status & RTAUDIO_INPUT_OVERFLOW) c->overflows.fetch_add(1);
    // fetch_add returns the count before this call, so the number matches in one callback alone:
    // stallAt = 40 puts the 41st to sleep.
    if (c->calls.fetch_add(1) == c->stallAt.load()) std::this_thread::sleep_for(300ms);
    return 0;
}

// Gives 0 when no device bears the name; SetUp takes that as not found.
unsigned int deviceNamed(R6& audio, const std::string& name) {
    for (unsigned int id : audio.getDeviceIds()) {
        if (audio.getDeviceInfo(id).name == name) return id;
    }
    return 0;
}

// Callbacks in one second, after the stream had `settle` to find its pace.
int pace(const Counter& c, std::chrono::milliseconds settle = 1000ms) {
    std::this_thread::sleep_for(settle);
    const int before = c.calls.load();
    std::this_thread::sleep_for(1s);
    // 480 frames at 48 kHz last 10 ms, so a healthy stream gives 100 here; the tests' tolerance of
    // 8 accepts 92 to 108.
    return c.calls.load() - before;
}

// The order of the members matters: pulse sets PULSE_SERVER before audio is constructed, and audio
// is destroyed while that server still exists.
struct TwoSinks : testing::Test {
    testservers::PulseOfOurOwn pulse;
    R6 audio{R6::LINUX_PULSE};
    Counter counter;
    // openStream takes this by address and may change it; the pace of 100 that the tests expect
    // rests on 480.
    unsigned int frames = 480;

    void SetUp() override {
        // The description must differ from "Null Output", or the lookup by name below could pick
        // this sink instead of private_null.
        pulse.pactl("load-module module-null-sink sink_name=other rate=48000 sink_properties=device.description=Other");
        const unsigned int sink = deviceNamed(audio, "Null Output");
        ASSERT_NE(sink, 0u);
        R6::StreamParameters out{sink, 2, 0};
        ASSERT_EQ(audio.openStream(&out, nullptr, RTAUDIO_SINT16, 48000, &frames, count, &counter), rtaudio6::RTAUDIO_NO_ERROR)
            << audio.getErrorText();
        ASSERT_EQ(audio.startStream(), rtaudio6::RTAUDIO_NO_ERROR);
        // More than 50 callbacks are about half a second of sound, so each test starts from a
        // stream that is already running.
        ASSERT_TRUE(waitUntil(5s, [&] { return counter.calls.load() > 50; })) << counter.calls.load();
    }

    // The index of the first sink input listed, which is ours because the fixture opens the one
    // playback stream on this private server. With none listed the expectation fails and the
    // result is empty.
    std::string ourSinkInput() {
        std::smatch m;
        // Kept in a variable because the match holds iterators into this string.
        const std::string listed = pulse.pactl("list short sink-inputs");
        EXPECT_TRUE(std::regex_search(listed, m, std::regex("^(\\d+)")));
        return m.size() > 1 ? m[1].str() : "";
    }
};

// The fault: RtAudio's pa_simple stream, moved by a default switch, went on at 40 % of its pace.
TEST_F(TwoSinks, AStreamMovedOrFollowingTheDefaultKeepsItsPace) {
    EXPECT_NEAR(pace(counter), 100, 8) << "before any move";
    pulse.pactl("move-sink-input " + ourSinkInput() + " other");
    EXPECT_NEAR(pace(counter, 2500ms), 100, 8) << "moved by the user";
    // The stream sits on "other" when that becomes the default; it is then moved back to
    // private_null and the default follows, so the pace is measured once, after both kinds of
    // change.
    pulse.pactl("set-default-sink other");
    pulse.pactl("move-sink-input " + ourSinkInput() + " private_null");
    pulse.pactl("set-default-sink private_null");
    EXPECT_NEAR(pace(counter, 2500ms), 100, 8) << "after a default switch";
    EXPECT_TRUE(audio.isStreamRunning());
    EXPECT_GT(audio.getStreamLatency(), 0);
}

TEST_F(TwoSinks, ASuspendedSinkHoldsTheStreamAndItGoesOnWhenResumed) {
    pulse.pactl("suspend-sink private_null 1");
    // Lets callbacks already under way run out before the count is taken.
    std::this_thread::sleep_for(300ms);
    const int held = counter.calls.load();
    std::this_thread::sleep_for(1s);
    // At full pace this second would have brought 100 callbacks.
    EXPECT_LE(counter.calls.load() - held, 5) << "callbacks while the sink is suspended";
    EXPECT_TRUE(audio.isStreamRunning());
    pulse.pactl("suspend-sink private_null 0");
    EXPECT_NEAR(pace(counter, 2500ms), 100, 8) << "after the resume";
}

TEST_F(TwoSinks, AStalledCallbackIsFollowedByTheServersUnderflow) {
    // Five ahead, because the callback compares for equality: a number already passed would never
    // stall. At 60 calls, number 65 sleeps, about 50 ms from now, for the length of 30 periods.
    counter.stallAt = counter.calls.load() + 5;
    EXPECT_TRUE(waitUntil(3s, [&] { return counter.underflows.load() > 0; })) << "no RTAUDIO_OUTPUT_UNDERFLOW";
    EXPECT_NEAR(pace(counter), 100, 8) << "after the underflow";
}

TEST(PulseBackend, AStalledCaptureHearsOfTheOverflowAndACallbackMayCloseAnotherStream) {
    testservers::PulseOfOurOwn pulse;
    R6 player(R6::LINUX_PULSE), recorder(R6::LINUX_PULSE);
    Counter played;
    unsigned int frames = 480;
    R6::StreamParameters out{deviceNamed(player, "Null Output"), 2, 0};
    ASSERT_EQ(player.openStream(&out, nullptr, RTAUDIO_SINT16, 48000, &frames, count, &played), rtaudio6::RTAUDIO_NO_ERROR);
    ASSERT_EQ(player.startStream(), rtaudio6::RTAUDIO_NO_ERROR);

    // The capture callback closes the playback stream and lists the devices of its object: it
    // holds no lock that either takes.
    struct Closer {
        Counter counter;
        R6* player;
        std::atomic<bool> closed{false};
        // Stays at -1 until the callback has listed the devices.
        std::atomic<int> listed{-1};
    } closer;
    closer.player = &player;
    closer.counter.stallAt = 40;  // 300 ms behind: past what the capture side keeps
    auto onCapture = [](void*, void* in, unsigned int frames, double t, rtaudio6::RtAudioStreamStatus status, void* data) {
        auto* c = static_cast<Closer*>(data);
        // count() adds to calls only further down, so 150 is seen in the 151st callback, about 110
        // callbacks after the stalled one.
        if (c->counter.calls.load() == 150 && !c->closed) {
            c->player->closeStream();
            c->listed = static_cast<int>(c->player->getDeviceIds().size());
            // Set last, so that a test that sees closed also sees the final value of listed.
            c->closed = true;
        }
        return count(nullptr, in, frames, t, status, &c->counter);
    };
    R6::StreamParameters in{deviceNamed(recorder, "Monitor of Null Output"), 2, 0};
    ASSERT_EQ(recorder.openStream(nullptr, &in, RTAUDIO_SINT16, 48000, &frames, onCapture, &closer), rtaudio6::RTAUDIO_NO_ERROR);
    ASSERT_EQ(recorder.startStream(), rtaudio6::RTAUDIO_NO_ERROR);
    EXPECT_TRUE(waitUntil(6s, [&] { return closer.counter.overflows.load() > 0; })) << "no RTAUDIO_INPUT_OVERFLOW";
    ASSERT_TRUE(waitUntil(6s, [&] { return closer.closed.load(); })) << closer.counter.calls.load() << " capture callbacks";
    EXPECT_FALSE(player.isStreamOpen());
    // The null sink and its monitor, the two devices looked up by name above.
    EXPECT_EQ(closer.listed.load(), 2);
    EXPECT_NEAR(pace(closer.counter), 100, 8) << "the capture goes on";
    // closer was declared after recorder and would be destroyed first, so the stream is closed
    // while its callback's data still exists.
    recorder.closeStream();
}

// A playback stream of a 15-bit counter, one step a frame, and a capture of it from the
// monitor that can be told to stall: a gap in the count is audio that was lost.
struct CountedLoop {
    struct Play {
        unsigned int next = 0;
    } play;
    struct Hear {
        int last = -1;
        std::atomic<int> gaps{0}, overflows{0}, stallMs{0};
    } hear;

    static int count(void* out, void*, unsigned int frames, double, rtaudio6::RtAudioStreamStatus, void* data) {
        auto* p = static_cast<Play*>(data);
        auto* samples = static_cast<int16_t*>(out);
        for (unsigned int i = 0; i < frames; ++i, ++p->next) samples[2 * i] = samples[2 * i + 1] = int16_t(p->next & 0x7fff);
        return 0;
    }
    static int check(void*, void* in, unsigned int frames, double, rtaudio6::RtAudioStreamStatus status, void* data) {
        auto* h = static_cast<Hear*>(data);
        if (status & RTAUDIO_INPUT_OVERFLOW) h->overflows.fetch_add(1);
        const auto* samples = static_cast<const int16_t*>(in);
        for (unsigned int i = 0; i < frames; ++i) {
            if (h->last >= 0 && samples[2 * i] != ((h->last + 1) & 0x7fff)) h->gaps.fetch_add(1);
            h->last = samples[2 * i];
        }
        if (const int ms = h->stallMs.exchange(0)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return 0;
    }
};

// The fault: capture reported RTAUDIO_INPUT_OVERFLOW whenever what waited was within a period of
// the buffer, before anything was dropped (and a gap in the server's stream longer than the free
// room counted as a loss). 100 ms periods: the capture keeps 800 ms.
TEST(PulseBackend, ACaptureThatFellBehindHearsOfAnOverflowExactlyWhenAudioWasLost) {
    testservers::PulseOfOurOwn pulse;
    R6 player(R6::LINUX_PULSE), recorder(R6::LINUX_PULSE);
    CountedLoop loop;
    unsigned int frames = 4800;
    R6::StreamParameters out{deviceNamed(player, "Null Output"), 2, 0};
    R6::StreamParameters in{deviceNamed(recorder, "Monitor of Null Output"), 2, 0};
    ASSERT_EQ(player.openStream(&out, nullptr, RTAUDIO_SINT16, 48000, &frames, CountedLoop::count, &loop.play),
              rtaudio6::RTAUDIO_NO_ERROR);
    ASSERT_EQ(recorder.openStream(nullptr, &in, RTAUDIO_SINT16, 48000, &frames, CountedLoop::check, &loop.hear),
              rtaudio6::RTAUDIO_NO_ERROR);
    ASSERT_EQ(player.startStream(), rtaudio6::RTAUDIO_NO_ERROR);
    std::this_thread::sleep_for(3s);  // past a null sink's first, long block
    ASSERT_EQ(recorder.startStream(), rtaudio6::RTAUDIO_NO_ERROR);
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(loop.hear.gaps.load(), 0) << "the count does not come back whole";

    const struct {
        int stallMs;
        bool lost;
    } cases[] = {{650, false}, {730, false}, {1300, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.stallMs) + " ms behind");
        loop.hear.gaps = 0;
        loop.hear.overflows = 0;
        loop.hear.stallMs = c.stallMs;
        std::this_thread::sleep_for(std::chrono::milliseconds(c.stallMs) + 1500ms);
        EXPECT_EQ(loop.hear.gaps.load() > 0, c.lost) << loop.hear.gaps.load() << " gaps";
        EXPECT_EQ(loop.hear.overflows.load() > 0, c.lost) << loop.hear.overflows.load() << " overflows";
    }
    recorder.closeStream();
    player.closeStream();
}

// Clicks at the start of every 25th playback block, and where and when a capture hears them.
struct Clicks {
    static constexpr int kMax = 64;
    using Clock = std::chrono::steady_clock;
    struct Play {
        long blocks = 0;
        std::array<Clock::time_point, kMax> at{};
        std::atomic<int> n{0};
    } play;
    struct Hear {
        std::array<Clock::time_point, kMax> at{};
        std::array<unsigned int, kMax> frame{};
        std::atomic<int> n{0};
    } hear;

    static int click(void* out, void*, unsigned int frames, double, rtaudio6::RtAudioStreamStatus, void* data) {
        auto* p = static_cast<Play*>(data);
        auto* samples = static_cast<int16_t*>(out);
        std::memset(out, 0, frames * 4);
        if (p->blocks++ % 25 == 0 && p->n.load() < kMax) {
            samples[0] = samples[1] = 30000;
            p->at[p->n.load()] = Clock::now();
            p->n.fetch_add(1);
        }
        return 0;
    }
    static int find(void*, void* in, unsigned int frames, double, rtaudio6::RtAudioStreamStatus, void* data) {
        auto* h = static_cast<Hear*>(data);
        const auto now = Clock::now();
        const auto* samples = static_cast<const int16_t*>(in);
        for (unsigned int i = 0; i < frames && h->n.load() < kMax; ++i) {
            if (samples[2 * i] > 20000) {
                h->at[h->n.load()] = now;
                h->frame[h->n.load()] = i;
                h->n.fetch_add(1);
            }
        }
        return 0;
    }
};

// The fault: with minreq a period, playback asked for no device latency at all, and the server
// ran the sink at its minimum (half a millisecond), waking two thousand times a second; a
// loopback from its monitor underran hundreds of times in twenty seconds. The sink now runs at
// half a period, and the stream still starts (its default prebuf was then out of its reach)
// and keeps its pace.
TEST(PulseBackend, PlaybackRunsItsSinkAtHalfAPeriodAndKeepsItsPace) {
    testservers::PulseOfOurOwn pulse;
    R6 audio(R6::LINUX_PULSE);
    for (unsigned int period : {480u, 960u}) {
        Counter counter;
        unsigned int frames = period;
        R6::StreamParameters out{deviceNamed(audio, "Null Output"), 2, 0};
        ASSERT_EQ(audio.openStream(&out, nullptr, RTAUDIO_SINT16, 48000, &frames, count, &counter),
                  rtaudio6::RTAUDIO_NO_ERROR);
        ASSERT_EQ(audio.startStream(), rtaudio6::RTAUDIO_NO_ERROR);
        const int perSecond = pace(counter, 2000ms);  // past a null sink's first, long block
        EXPECT_NEAR(perSecond, 48000.0 / period, 0.15 * 48000.0 / period) << period << " frames";
        std::smatch m;
        const std::string sinks = pulse.pactl("list sinks");
        ASSERT_TRUE(std::regex_search(sinks, m, std::regex("configured (\\d+) usec"))) << sinks;
        const double configuredMs = std::stod(m[1]) / 1000.0, halfPeriodMs = period / 2 / 48.0;
        EXPECT_NEAR(configuredMs, halfPeriodMs, 0.1 * halfPeriodMs) << period << " frames";
        audio.closeStream();
    }
}

// The fault: capture's figure from a monitor was always exactly one period: the server's
// negative latency (a monitor sends audio its sink has not played yet) was dropped, the figure
// clamped at 0, and what the stream's thread still held not counted. Each figure is what the
// stream holds at the call: playback, frames handed to the server and not yet played; capture,
// frames captured (for a monitor: played by its sink) and not yet handed to the callback. So
// their means over time add up to the time a frame takes from one callback to the other.
TEST(PulseBackend, ThePlaybackAndMonitorLatenciesAddUpToTheLoopback) {
    testservers::PulseOfOurOwn pulse;
    R6 player(R6::LINUX_PULSE), recorder(R6::LINUX_PULSE);
    Clicks clicks;
    unsigned int frames = 480;
    R6::StreamParameters out{deviceNamed(player, "Null Output"), 2, 0};
    R6::StreamParameters in{deviceNamed(recorder, "Monitor of Null Output"), 2, 0};
    ASSERT_EQ(player.openStream(&out, nullptr, RTAUDIO_SINT16, 48000, &frames, Clicks::click, &clicks.play),
              rtaudio6::RTAUDIO_NO_ERROR);
    ASSERT_EQ(recorder.openStream(nullptr, &in, RTAUDIO_SINT16, 48000, &frames, Clicks::find, &clicks.hear),
              rtaudio6::RTAUDIO_NO_ERROR);
    ASSERT_EQ(player.startStream(), rtaudio6::RTAUDIO_NO_ERROR);
    std::this_thread::sleep_for(3s);  // past a null sink's first, long block
    ASSERT_EQ(recorder.startStream(), rtaudio6::RTAUDIO_NO_ERROR);
    std::this_thread::sleep_for(1s);

    // Sampled at no particular phase of either stream's period.
    double playbackSum = 0, captureSum = 0;
    long captureMin = LONG_MAX, captureMax = LONG_MIN;
    int samples = 0;
    for (auto end = std::chrono::steady_clock::now() + 4s; std::chrono::steady_clock::now() < end; ++samples) {
        playbackSum += static_cast<double>(player.getStreamLatency());
        const long capture = recorder.getStreamLatency();
        captureSum += static_cast<double>(capture);
        captureMin = std::min(captureMin, capture);
        captureMax = std::max(captureMax, capture);
        std::this_thread::sleep_for(std::chrono::microseconds(3000 + (samples * 7919) % 4000));
    }
    const double playbackMs = playbackSum / samples / 48.0, captureMs = captureSum / samples / 48.0;

    // A click played at the start of its block at time p (the last click played before it was
    // heard: they are 250 ms apart) is heard at frame f of a block whose callback came at time
    // h. So the block's first frame went from one callback to the other in h - p + f frames.
    double loopMs = 0;
    int n = 0;
    for (int j = 0; j < clicks.hear.n.load(); ++j) {
        int k = clicks.play.n.load() - 1;
        while (k >= 0 && clicks.play.at[k] > clicks.hear.at[j]) --k;
        if (k < 0) continue;
        loopMs += std::chrono::duration<double, std::milli>(clicks.hear.at[j] - clicks.play.at[k]).count() +
                  clicks.hear.frame[j] / 48.0;
        ++n;
    }
    ASSERT_GT(n, 10) << "clicks heard";
    loopMs /= n;
    EXPECT_NEAR(playbackMs + captureMs, loopMs, 1.5)
        << "playback " << playbackMs << " ms, capture " << captureMs << " ms (" << captureMin << " to " << captureMax
        << " frames), loopback " << loopMs << " ms";
    recorder.closeStream();
    player.closeStream();
}

}  // namespace

namespace {

// One sample of a quarter of full scale in each format, as a callback writes and reads it. The
// null sink runs at 16 bits, where a quarter is exact, so every format must come back bit for bit,
// and a 16-bit recorder beside it must hear the same quarter (a conversion wrong both ways would
// still round-trip).
struct FormatCase {
    const char* name;
    rtaudio6::RtAudioFormat format;
    std::size_t bytes;
    std::array<uint8_t, 8> quarter;  // little-endian
};
// SINT16 must stay the second entry: the round-trip test takes kFormats[1] as the pattern its
// 16-bit recorder expects.
const FormatCase kFormats[] = {
    {"SINT8", RTAUDIO_SINT8, 1, {0x20}},
    {"SINT16", RTAUDIO_SINT16, 2, {0x00, 0x20}},
    {"SINT24", RTAUDIO_SINT24, 3, {0x00, 0x00, 0x20}},
    {"SINT32", RTAUDIO_SINT32, 4, {0x00, 0x00, 0x00, 0x20}},
    {"FLOAT32", RTAUDIO_FLOAT32, 4, {0x00, 0x00, 0x80, 0x3e}},
    {"FLOAT64", RTAUDIO_FLOAT64, 8, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xd0, 0x3f}},
};

// Handed to a callback as its data. The playing side reads only format; the two counts are for the
// recording side.
struct Loop {
    const FormatCase* format;
    std::atomic<int> blocks{0};
    std::atomic<int> matching{0};  // capture blocks whose every sample is the quarter
};

int playQuarter(void* out, void*, unsigned int frames, double, rtaudio6::RtAudioStreamStatus, void* data) {
    const auto* f = static_cast<Loop*>(data)->format;
    // Samples are interleaved in two channels and packed without padding: in SINT24 sample 5
    // starts at byte 15, an unaligned place, so the bytes are copied rather than assigned.
    for (unsigned int i = 0; i < frames * 2; ++i) std::memcpy(static_cast<uint8_t*>(out) + i * f->bytes, f->quarter.data(), f->bytes);
    return 0;
}

int hearQuarter(void*, void* in, unsigned int frames, double, rtaudio6::RtAudioStreamStatus, void* data) {
    auto* loop = static_cast<Loop*>(data);
    const auto* f = loop->format;
    bool all = true;
    // Stops at the first sample that differs; the block then counts in blocks but not in matching.
    for (unsigned int i = 0; i < frames * 2 && all; ++i)
        all = std::memcmp(static_cast<const uint8_t*>(in) + i * f->bytes, f->quarter.data(), f->bytes) == 0;
    if (all) loop->matching.fetch_add(1);
    loop->blocks.fetch_add(1);
    return 0;
}

}  // namespace

// The null sink's monitor hands back what is played into it, so the loop needs no sound hardware.
// Each format gets new RtAudio objects on the same private server.
TEST(PulseBackend, EverySampleFormatPlaysAndRecordsBitForBit) {
    testservers::PulseOfOurOwn pulse;
    for (const FormatCase& f : kFormats) {
        R6 player(R6::LINUX_PULSE), recorder(R6::LINUX_PULSE), plain(R6::LINUX_PULSE);
        Loop played{&f}, heard{&f}, heardPlain{&kFormats[1]};
        unsigned int frames = 480;
        R6::StreamParameters out{deviceNamed(player, "Null Output"), 2, 0};
        R6::StreamParameters in{deviceNamed(recorder, "Monitor of Null Output"), 2, 0};
        ASSERT_EQ(player.openStream(&out, nullptr, f.format, 48000, &frames, playQuarter, &played), rtaudio6::RTAUDIO_NO_ERROR)
            << f.name << ": " << player.getErrorText();
        ASSERT_EQ(recorder.openStream(nullptr, &in, f.format, 48000, &frames, hearQuarter, &heard), rtaudio6::RTAUDIO_NO_ERROR)
            << f.name << ": " << recorder.getErrorText();
        R6::StreamParameters in16{deviceNamed(plain, "Monitor of Null Output"), 2, 0};
        ASSERT_EQ(plain.openStream(nullptr, &in16, RTAUDIO_SINT16, 48000, &frames, hearQuarter, &heardPlain),
                  rtaudio6::RTAUDIO_NO_ERROR);
        ASSERT_EQ(player.startStream(), rtaudio6::RTAUDIO_NO_ERROR);
        ASSERT_EQ(recorder.startStream(), rtaudio6::RTAUDIO_NO_ERROR);
        ASSERT_EQ(plain.startStream(), rtaudio6::RTAUDIO_NO_ERROR);
        // Blocks recorded before the tone arrives may hold silence, so the test asks for 20
        // matching blocks, 200 ms of sound, and not for every block to match.
        EXPECT_TRUE(waitUntil(6s, [&] { return heard.matching.load() >= 20 && heardPlain.matching.load() >= 20; }))
            << f.name << ": " << heard.matching.load() << " of " << heard.blocks.load() << " blocks came back intact, "
            << heardPlain.matching.load() << " of " << heardPlain.blocks.load() << " as 16-bit quarters";
        // The streams are closed before the Loop objects go, as those were declared later and
        // would be destroyed before the RtAudio objects.
        plain.closeStream();
        recorder.closeStream();
        player.closeStream();
    }
}

namespace {

// Each capture callback's published latency, with when it came.
struct LatencyLog {
    static constexpr int kMax = 300;
    std::array<long, kMax> frames{};
    std::array<std::chrono::steady_clock::time_point, kMax> at{};
    std::atomic<int> n{0};

    static int note(void*, void*, unsigned int, double, rtaudio6::RtAudioStreamStatus, void* data) {
        auto* log = static_cast<LatencyLog*>(data);
        long frames = 0;
        const int i = log->n.load();
        if (i < kMax && rtaudio6::callbackLatency(&frames)) {
            log->frames[i] = frames;
            log->at[i] = std::chrono::steady_clock::now();
            log->n.store(i + 1);
        }
        return 0;
    }
};

}  // namespace

// The fault: a capture started on a null sink's monitor while the sink was in its first, long
// block (fed by a loopback, as a room is) got the latency libpulse extrapolated from the timing
// the server gave then, 550 ms off, in every callback for more than a second, until libpulse's own
// next timing update; an echo canceller's aligner placed the reference half a second wrong.
TEST(PulseBackend, ACaptureStartedInANullSinksFirstBlockGetsItsLatencyRightFromTheStart) {
    testservers::PulseOfOurOwn pulse;
    pulse.pactl("load-module module-null-sink sink_name=microphone rate=48000 sink_properties=device.description=Microphone");
    pulse.pactl("load-module module-loopback source=private_null.monitor sink=microphone latency_msec=10");
    R6 player(R6::LINUX_PULSE), recorder(R6::LINUX_PULSE);
    Counter played;
    LatencyLog log;
    unsigned int frames = 480;
    R6::StreamParameters out{deviceNamed(player, "Null Output"), 2, 0};
    R6::StreamParameters in{deviceNamed(recorder, "Monitor of Microphone"), 1, 0};
    ASSERT_NE(in.deviceId, 0u);
    ASSERT_EQ(player.openStream(&out, nullptr, RTAUDIO_SINT16, 48000, &frames, count, &played), rtaudio6::RTAUDIO_NO_ERROR);
    ASSERT_EQ(recorder.openStream(nullptr, &in, RTAUDIO_SINT16, 48000, &frames, LatencyLog::note, &log),
              rtaudio6::RTAUDIO_NO_ERROR);
    ASSERT_EQ(player.startStream(), rtaudio6::RTAUDIO_NO_ERROR);
    ASSERT_EQ(recorder.startStream(), rtaudio6::RTAUDIO_NO_ERROR);
    ASSERT_TRUE(waitUntil(10s, [&] { return log.n.load() == LatencyLog::kMax; })) << log.n.load() << " callbacks";
    recorder.closeStream();
    player.closeStream();

    // What the capture and libpulse hold is a period or two; from the monitor, less the sink's own
    // latency. Every callback of the first two seconds, after the first tenth of one (the server
    // times a fresh stream from its first answer), is within that of the last second's median.
    std::vector<long> late(log.frames.begin() + 200, log.frames.end());
    std::sort(late.begin(), late.end());
    const long settled = late[late.size() / 2];
    int worst = 10;
    for (int i = 10; i < 200; ++i)
        if (std::abs(log.frames[i] - settled) > std::abs(log.frames[worst] - settled)) worst = i;
    const double worstAt = std::chrono::duration<double>(log.at[worst] - log.at[0]).count();
    EXPECT_LT(std::abs(log.frames[worst] - settled), 20 * 48)
        << "callback " << worst << " (" << worstAt << " s in): " << log.frames[worst] / 48.0 << " ms; later "
        << settled / 48.0 << " ms";
}
