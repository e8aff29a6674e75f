// The reference aligner on a synthetic echo: a pure delay of the playback in the microphone, with
// the slips a sound server's devices make (a few frames now and then, a change of room).
#include "echo/EchoScene.hpp"

#include "voice/RenderAligner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace echo_scene;
using lx_voice::RenderAligner;

namespace {

// The echo's delay behind the reference as fed, found by correlation over 250 ms from `at`.
int delayBehind(const std::vector<float>& ref, const std::vector<float>& mic, size_t at, int maxLag) {
    int best = 0;
    double bestValue = -1;
    for (int lag = 0; lag <= maxLag; ++lag) {
        double s = 0, e = 1e-9;
        for (size_t i = at; i < at + 12000; ++i) {
            const double r = static_cast<long>(i) - lag >= 0 ? ref[i - static_cast<size_t>(lag)] : 0.0;
            s += r * mic[i];
            e += r * r;
        }
        if (s / std::sqrt(e) > bestValue) bestValue = s / std::sqrt(e), best = lag;
    }
    return best;
}

// The same to a fraction of a frame, near `lag`: the peak of the first differences' correlation
// (which a fraction of a frame moves clearly), through a parabola.
double fineDelayBehind(const std::vector<float>& ref, const std::vector<float>& mic, size_t at, int lag) {
    double v[3];
    for (int k = -1; k <= 1; ++k) {
        double s = 0;
        for (size_t i = at; i < at + 12000; ++i) {
            const size_t j = i - static_cast<size_t>(lag + k);
            s += (ref[j] - ref[j - 1]) * (mic[i] - mic[i - 1]);
        }
        v[k + 1] = s;
    }
    return lag + 0.5 * (v[0] - v[2]) / (v[0] - 2 * v[1] + v[2]);
}

struct Slip {
    double atS;
    int frames;         // the echo comes this many frames later from then on
    double quietS = 0;  // and is silent for this long first (a fresh loopback starting)
};

// A near end that talks over the echo from `fromS` on (its speech and noise, added to the
// microphone), while the echo's drift changes by `rampPerS` a second (a loopback's rate control
// still settling).
struct Talk {
    double fromS;
    std::vector<float> near;
    double rampPerS;
};

// From `atS`, the echo drifts `drift` more per frame (a loopback that starts steering its latency,
// or steers it anew). With `farPauseS`, the far end is silent that long from `atS`, and the pace
// changes halfway through, where nothing shows it.
struct PaceStep {
    double atS;
    double drift;
    double farPauseS = 0;
};

struct Run {
    std::vector<float> ref, mic, echo;  // the reference as fed, the microphone, the echo alone in it
    std::vector<bool> away;             // per block: whether the aligner said the echo was away
};

// The playback is far-end speech; the microphone hears it `delay` frames later (plus the slips),
// with `talk`'s near end on top from its start, for `seconds`.
// With `drift`, the echo comes that much later per frame on top (devices whose clocks run apart).
Run run(int delay, const std::vector<Slip>& slips, double seconds, RenderAligner& a, double drift = 0,
        const Talk* talk = nullptr, bool noiseFarEnd = false, const std::vector<PaceStep>& paces = {}) {
    const int rate = 48000;
    const size_t n = static_cast<size_t>(seconds * rate), block = 480;
    std::vector<float> far = noiseFarEnd ? noise(n + rate, -20.0, 11) : loop(speech(kFarText, "en", rate, -20.0), n + rate);
    for (const PaceStep& p : paces)
        std::fill(far.begin() + static_cast<long>(p.atS * rate), far.begin() + static_cast<long>((p.atS + p.farPauseS) * rate), 0.0f);
    Run out;
    std::vector<int16_t> r(block), m(block), ref(block);
    int current = delay;
    size_t nextSlip = 0;
    const int64_t t0 = 1'000'000'000;
    for (size_t at = 0; at + block <= n; at += block) {
        while (nextSlip < slips.size() && at >= static_cast<size_t>(slips[nextSlip].atS * rate)) current += slips[nextSlip++].frames;
        // The playback block that plays now (given 10 ms ahead), and what the microphone hears now.
        for (size_t i = 0; i < block; ++i) r[i] = toPcm(far[at + block + i]);
        a.addRender(r.data(), t0 + static_cast<int64_t>(at + block) * 1'000'000'000 / rate);
        for (size_t i = 0; i < block; ++i) {
            double x = static_cast<double>(at + i) * (1.0 - drift) - current;
            const double t = static_cast<double>(at + i) / rate;
            if (talk && t > talk->fromS) x -= 0.5 * talk->rampPerS * (t - talk->fromS) * (t - talk->fromS) * rate;
            for (const PaceStep& p : paces)
                if (t > p.atS + p.farPauseS / 2) x -= p.drift * (t - p.atS - p.farPauseS / 2) * rate;
            const auto j = static_cast<long>(std::floor(x));
            const auto f = static_cast<float>(x - static_cast<double>(j));
            const bool quiet = std::any_of(slips.begin(), slips.end(), [t](const Slip& s) { return t >= s.atS && t < s.atS + s.quietS; });
            const float echo = j >= 0 && !quiet ? 0.5f * ((1 - f) * far[static_cast<size_t>(j)] + f * far[static_cast<size_t>(j) + 1]) : 0;
            const float near = talk && t > talk->fromS ? talk->near[(at + i) % talk->near.size()] : 0;
            m[i] = toPcm(echo + near);
            out.echo.push_back(echo);
        }
        a.reference(t0 + static_cast<int64_t>(at) * 1'000'000'000 / rate, m.data(), ref.data());
        for (size_t i = 0; i < block; ++i) out.ref.push_back(ref[i]), out.mic.push_back(m[i]);
        out.away.push_back(a.echoAway());
    }
    return out;
}

// The echo stays where it was at `heldAtS` in the reference, to `tolerance` frames: over 250 ms
// every 250 ms from `fromS` to `toS`.
void expectHeldFrom(const Run& r, double heldAtS, double fromS, double toS, double tolerance, const std::string& what) {
    const int rate = 48000;
    const int lag = delayBehind(r.ref, r.echo, static_cast<size_t>(heldAtS * rate), 4800);
    const double held = fineDelayBehind(r.ref, r.echo, static_cast<size_t>(heldAtS * rate), lag);
    for (double t = fromS; t < toS; t += 0.25)
        EXPECT_NEAR(fineDelayBehind(r.ref, r.echo, static_cast<size_t>(t * rate), lag), held, tolerance) << what << " at " << t << " s";
}

// Seconds at which the aligner first said the echo was away, and last; -1 if never.
std::pair<double, double> awaySpan(const std::vector<bool>& away) {
    const auto first = std::find(away.begin(), away.end(), true);
    if (first == away.end()) return {-1, -1};
    const auto last = std::find(away.rbegin(), away.rend(), true);
    return {static_cast<double>(first - away.begin()) / 100, static_cast<double>(away.rend() - last - 1) / 100};
}

TEST(RenderAligner, FindsTheEchoAndHoldsItsDelayThroughSlips) {
    // An echo held where it is found (600), and one that comes so soon after its playback that the
    // playback it needs cannot be read in time: it is held under the least delay the aligner would
    // give it (10 ms), and taken back there all the same once the room changes.
    for (const int delay : {600, 118}) {
        RenderAligner a(48000, 1, 72000);
        // 0.5 ms later every second, as PulseAudio's null sinks slip; then 50 ms later (the room changed).
        const auto [ref, mic, echo, away] =
            run(delay, {{2.0, 24}, {3.0, 24}, {4.0, 24}, {5.0, 24}, {6.0, -24}, {8.0, 2400}}, 12.0, a);
        ASSERT_TRUE(a.echoFound());
        const int held = delayBehind(ref, mic, static_cast<size_t>(1.5 * 48000), 4800);
        // The changed room is held again within 0.4 s: the search once the echo is lost starts from
        // the block the fine search first missed it on, not from when it gave up.
        for (const double t : {2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.4, 9.0, 10.0, 11.5}) {
            EXPECT_NEAR(delayBehind(ref, mic, static_cast<size_t>(t * 48000), 4800), held, 1) << delay << " at " << t << " s";
        }
        EXPECT_EQ(a.realignments(), 0);
        EXPECT_FALSE(a.following()) << "slips are not a drift";
        // Away (the cancellers kept from the reference) from soon after the room changed until it is
        // held again, and never for a slip the fine search follows.
        const auto [from, to] = awaySpan(away);
        EXPECT_GE(from, 8.0) << delay;
        EXPECT_LE(from, 8.25) << delay;
        EXPECT_LE(to, 8.45) << delay;
    }
}

// The first search finds the echo as soon wherever its delay falls between two coarse frames
// (24 frames at 48 kHz): one halfway matches a single coarse lag at 0.67 where it holds 0.91.
TEST(RenderAligner, FindsTheEchoAsSoonWhereverItFallsBetweenCoarseFrames) {
    for (int delay = 588; delay <= 612; delay += 6) {
        RenderAligner a(48000, 1, 72000);
        run(delay, {}, 0.7, a);
        EXPECT_TRUE(a.echoFound()) << delay;
    }
}

// An echo found at the least delay the aligner keeps (10 ms, to the coarse search's frame or two)
// stays where it is; one found clearly sooner is moved to 15 ms. (The fixture's playback comes
// 10 ms ahead of its time, where the reading is placed a few milliseconds short of it: an echo
// 610 frames after its block's time is found about 10 ms behind the reading, one 440 after 6.)
TEST(RenderAligner, KeepsAnEchoAtTheLeastDelayAndMovesASoonerOne) {
    const struct {
        int delay, least, most;
    } cases[] = {{610, 430, 500}, {440, 710, 735}};
    for (const auto& c : cases) {
        RenderAligner a(48000, 1, 72000);
        const auto [ref, mic, echo, away] = run(c.delay, {}, 4.0, a);
        ASSERT_TRUE(a.echoFound()) << c.delay;
        EXPECT_GE(a.referenceDelayFrames(), c.least) << c.delay;
        EXPECT_LE(a.referenceDelayFrames(), c.most) << c.delay;
        EXPECT_EQ(delayBehind(ref, mic, static_cast<size_t>(3.0 * 48000), 4800), a.referenceDelayFrames()) << c.delay;
    }
}

// A new room whose echo starts silent (a loopback just loaded) is found once it has been heard a
// little: the lost search's window still holds the silent blocks, which weaken the match everywhere
// but leave the echo standing out. (A far end of noise, which has no pitch to stand out from.)
// Meanwhile the echo is away from the moment the room went quiet.
TEST(RenderAligner, FindsANewRoomThatStartsSilent) {
    RenderAligner a(48000, 1, 72000);
    const auto [ref, mic, echo, away] = run(600, {{4.0, 2400, 0.6}}, 7.0, a, 0, nullptr, true);
    const int held = delayBehind(ref, mic, static_cast<size_t>(3.0 * 48000), 4800);
    for (const double t : {3.5, 4.85, 5.5, 6.5})
        EXPECT_NEAR(delayBehind(ref, mic, static_cast<size_t>(t * 48000), 4800), held, 1) << "at " << t << " s";
    // The cancellers are kept from the reference from soon after the room went quiet (they would
    // learn that there is no echo), until it is held again.
    const auto [from, to] = awaySpan(away);
    EXPECT_GE(from, 4.0);
    EXPECT_LE(from, 4.1);
    EXPECT_GE(to, 4.6) << "not before the new room is heard";
    EXPECT_LE(to, 4.85);
}

// The echo drifts a frame every 20 ms (a loopback steering its latency by its rate, two devices'
// clocks far apart): the reading follows at the echo's pace, and the echo stays put in the reference.
TEST(RenderAligner, FollowsAnEchoThatDrifts) {
    for (const double drift : {1e-3, -1e-3}) {
        RenderAligner a(48000, 1, 72000);
        const auto [ref, mic, echo, away] = run(960, {}, 10.0, a, drift);
        EXPECT_TRUE(a.following()) << drift;
        EXPECT_NEAR(a.drift(), -drift, 1e-4) << drift;
        const int lag = delayBehind(ref, mic, static_cast<size_t>(3.0 * 48000), 4800);
        const double held = fineDelayBehind(ref, mic, static_cast<size_t>(3.0 * 48000), lag);
        for (const double t : {4.0, 5.0, 6.0, 7.0, 8.0, 9.5})
            EXPECT_NEAR(fineDelayBehind(ref, mic, static_cast<size_t>(t * 48000), lag), held, 0.2) << drift << " at " << t << " s";
        EXPECT_EQ(a.realignments(), 0);
    }
}

// An echo that holds still, then drifts at 11 frames a second at once (a loopback that starts
// steering its latency): the loop alone takes a second to learn the pace, the reading a frame off
// meanwhile, where the cancellers keep little of their depth.
TEST(RenderAligner, TakesADriftThatStartsAtOnce) {
    const int rate = 48000;
    for (const double fps : {11.0, -11.0}) {
        RenderAligner a(rate, 1, 72000);
        const PaceStep step{4.0, fps / rate};
        expectHeldFrom(run(960, {}, 7.0, a, 0, nullptr, false, {step}), 3.0, 4.2, 6.5, 0.25, std::to_string(fps) + " fps");
        EXPECT_TRUE(a.following()) << fps;
        EXPECT_NEAR(a.drift(), -fps / rate, 1.0 / rate) << fps;
        EXPECT_EQ(a.realignments(), 0);
    }
}

// A drift that stops, and starts again after two seconds: the reading still follows (at the pace
// of a still echo, as after a move to a new room) and takes the new drift as at first.
TEST(RenderAligner, TakesADriftThatStartsAgain) {
    const int rate = 48000;
    for (const double fps : {11.0, -11.0}) {
        RenderAligner a(rate, 1, 72000);
        const std::vector<PaceStep> steps{{1.0, fps / rate}, {3.0, -fps / rate}, {5.0, fps / rate}};
        expectHeldFrom(run(960, {}, 7.5, a, 0, nullptr, false, steps), 4.5, 5.2, 7.0, 0.25, std::to_string(fps) + " fps");
        EXPECT_TRUE(a.following()) << fps;
        EXPECT_NEAR(a.drift(), -fps / rate, 1.0 / rate) << fps;
    }
}

// A drift of 13 frames a second that becomes 18 while the far end pauses for 0.4 s: the echo comes
// back a frame off the reading, which goes to it within a few blocks. The far end comes back within
// a block, and the echo 12 ms later than its delay: the first matches after the pause are poor.
TEST(RenderAligner, PutsTheReadingRightAfterAPauseInWhichThePaceChanged) {
    const int rate = 48000;
    for (const double sign : {1.0, -1.0}) {
        RenderAligner a(rate, 1, 72000);
        const PaceStep step{4.0, sign * 5.0 / rate, 0.405};
        const std::vector<Slip> late{{4.425, 0, 0.012}};
        // From 60 ms after the echo is back (the loop alone: 0.6 frames off over the first 250 ms).
        expectHeldFrom(run(960, late, 7.0, a, sign * 13.0 / rate, nullptr, false, {step}), 3.0, 4.5, 6.5, 0.25,
                       sign > 0 ? "later" : "sooner");
        EXPECT_NEAR(a.drift(), -sign * 18.0 / rate, 1.0 / rate) << sign;
        EXPECT_EQ(a.realignments(), 0);
    }
}

// While following a drift, the room goes quiet and comes back 50 ms later (a loopback reloaded):
// found far off after a pause, the echo is a new room, whose pace the reading learns afresh; the
// catch-up after a pause leaves it alone.
TEST(RenderAligner, FollowsADriftingEchoIntoANewRoom) {
    const int rate = 48000;
    for (const double sign : {1.0, -1.0}) {
        RenderAligner a(rate, 1, 72000);
        expectHeldFrom(run(960, {{4.0, 2400, 0.3}}, 8.0, a, sign * 13.0 / rate), 7.0, 6.0, 7.75, 0.25,
                       sign > 0 ? "later" : "sooner");
        EXPECT_TRUE(a.following()) << sign;
        EXPECT_NEAR(a.drift(), -sign * 13.0 / rate, 1.0 / rate) << sign;
    }
}

// A drift that changes while the near end talks over the echo, as loud as it and in noise: within
// a block the echo hardly shows, but the reading still follows it and holds it in place.
TEST(RenderAligner, FollowsADriftThatChangesInDoubleTalk) {
    const int rate = 48000;
    std::vector<float> near = speech(kNearText, "en+f3", rate, -26.0);
    const std::vector<float> hiss = noise(near.size(), -32.0, 7);
    for (size_t i = 0; i < near.size(); ++i) near[i] += hiss[i];
    for (const double sign : {1.0, -1.0}) {
        RenderAligner a(rate, 1, 72000);
        // 4 frames a second while the far end talks alone; from 2 s on, 1.5 more every second.
        const Talk talk{2.0, near, sign * 1.5 / rate};
        const auto [ref, mic, echo, away] = run(960, {}, 10.0, a, sign * 4.0 / rate, &talk);
        EXPECT_TRUE(a.following()) << sign;
        const int lag = delayBehind(ref, echo, static_cast<size_t>(1.5 * rate), 4800);
        const double held = fineDelayBehind(ref, echo, static_cast<size_t>(1.5 * rate), lag);
        for (const double t : {3.0, 5.0, 7.0, 9.5})
            EXPECT_NEAR(fineDelayBehind(ref, echo, static_cast<size_t>(t * rate), lag), held, 2.0) << sign << " at " << t << " s";
        EXPECT_NEAR(a.drift(), -sign * (4.0 + 1.5 * 8) / rate, 3.0 / rate) << sign;
        EXPECT_EQ(a.realignments(), 0);
        // The near end hides the echo from the fine search, but the echo is where it is held.
        EXPECT_EQ(awaySpan(away).first, -1) << sign;
    }
}

// The reading is where the streams' clocks place the capture's time: not the block just handed to
// the device, which plays 100 ms later.
TEST(RenderAligner, ReadsThePlaybackPlayedAtTheCapturesTime) {
    RenderAligner a(48000, 1, 72000);
    const int64_t t0 = 1'000'000'000, block = 10'000'000;
    std::vector<int16_t> r(480), m(480, 0), out(480);
    for (int j = 0; j < 60; ++j) {
        // Playback block k holds the value k + 1 and plays 100 ms after it is given.
        std::fill(r.begin(), r.end(), static_cast<int16_t>(j + 1));
        a.addRender(r.data(), t0 + j * block + 100'000'000);
        a.reference(t0 + j * block, m.data(), out.data());
        if (j < 40) continue;
        // Captured at t0 + j blocks: the playback played then is block j - 10.
        EXPECT_EQ(out.front(), j - 10 + 1) << "capture block " << j;
        EXPECT_EQ(out.back(), j - 10 + 1) << "capture block " << j;
    }
}

}  // namespace
