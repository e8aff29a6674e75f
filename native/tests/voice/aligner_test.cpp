// The reference aligner on a synthetic echo: a pure delay of the playback in the microphone, with
// the slips a sound server's devices make (a few frames now and then, a change of room), and
// capture and playback on clocks apart (the echo drifts through the playback's frames).
#include "echo/EchoScene.hpp"

#include "voice/RenderAligner.hpp"

#include <gtest/gtest.h>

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

struct Slip {
    double atS;
    int frames;  // the echo comes this many frames later from then on
};

// The playback is far-end speech; the microphone hears it `delay` frames later (plus the slips).
// Returns the reference as fed, and the microphone, for `seconds`.
std::pair<std::vector<float>, std::vector<float>> run(int delay, const std::vector<Slip>& slips, double seconds,
                                                      RenderAligner& a) {
    const int rate = 48000;
    const size_t n = static_cast<size_t>(seconds * rate), block = 480;
    const std::vector<float> far = loop(speech(kFarText, "en", rate, -20.0), n + rate);
    std::vector<float> ref, mic;
    std::vector<int16_t> r(block), m(block), out(block);
    int current = delay;
    size_t nextSlip = 0;
    const int64_t t0 = 1'000'000'000;
    for (size_t at = 0; at + block <= n; at += block) {
        while (nextSlip < slips.size() && at >= static_cast<size_t>(slips[nextSlip].atS * rate)) current += slips[nextSlip++].frames;
        // The playback block that plays now (given 10 ms ahead), and what the microphone hears now.
        for (size_t i = 0; i < block; ++i) r[i] = toPcm(far[at + block + i]);
        a.addRender(r.data(), t0 + static_cast<int64_t>(at + block) * 1'000'000'000 / rate);
        for (size_t i = 0; i < block; ++i) {
            const long j = static_cast<long>(at + i) - current;
            m[i] = j >= 0 ? toPcm(0.5f * far[static_cast<size_t>(j)]) : 0;
        }
        a.reference(t0 + static_cast<int64_t>(at) * 1'000'000'000 / rate, m.data(), out.data());
        for (size_t i = 0; i < block; ++i) ref.push_back(out[i]), mic.push_back(m[i]);
    }
    return {ref, mic};
}

TEST(RenderAligner, FindsTheEchoAndHoldsItsDelayThroughSlips) {
    RenderAligner a(48000, 1, 72000);
    // 0.5 ms later every second, as PulseAudio's null sinks slip; then 50 ms later (the room changed).
    const auto [ref, mic] = run(600, {{2.0, 24}, {3.0, 24}, {4.0, 24}, {5.0, 24}, {6.0, -24}, {8.0, 2400}}, 12.0, a);
    ASSERT_TRUE(a.echoFound());
    const int held = delayBehind(ref, mic, static_cast<size_t>(1.5 * 48000), 4800);
    for (const double t : {2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 10.0, 11.5}) {
        EXPECT_NEAR(delayBehind(ref, mic, static_cast<size_t>(t * 48000), 4800), held, 1) << "at " << t << " s";
    }
    EXPECT_EQ(a.realignments(), 0);
}

// `x` at fractional index `at` (a windowed sinc, far finer than the aligner's own interpolation);
// zero outside.
float sample(const std::vector<float>& x, double at) {
    constexpr int kHalf = 24;
    const auto whole = static_cast<long>(std::floor(at));
    const double t = at - static_cast<double>(whole);
    if (t == 0.0) return whole >= 0 && whole < static_cast<long>(x.size()) ? x[static_cast<size_t>(whole)] : 0.0f;
    double s = 0;
    for (int k = -kHalf + 1; k <= kHalf; ++k) {
        const long j = whole + k;
        if (j < 0 || j >= static_cast<long>(x.size())) continue;
        const double u = k - t, pi = 3.14159265358979323846;
        const double window = 0.42 + 0.5 * std::cos(pi * u / kHalf) + 0.08 * std::cos(2 * pi * u / kHalf);
        s += x[static_cast<size_t>(j)] * std::sin(pi * u) / (pi * u) * window;
    }
    return static_cast<float>(s);
}

// What is left of the microphone over 250 ms from `at` once the reference about `lag` frames late
// is taken out through the short filter that fits best (least squares): dB of the microphone's
// power. A canceller learns such a filter (a fraction of a frame of delay, a gain); what it cannot
// follow within the window (a reference that moves against the echo) is what is left.
double residualDb(const std::vector<float>& ref, const std::vector<float>& mic, size_t at, int lag) {
    constexpr int kTaps = 8;  // lags lag - 3 to lag + 4
    double a[kTaps][kTaps + 1] = {}, mm = 0;
    for (size_t i = at; i < at + 12000; ++i) {
        double x[kTaps];
        for (int j = 0; j < kTaps; ++j) x[j] = ref[i - static_cast<size_t>(lag + j - 3)];
        for (int j = 0; j < kTaps; ++j) {
            for (int k = 0; k < kTaps; ++k) a[j][k] += x[j] * x[k];
            a[j][kTaps] += x[j] * mic[i];
        }
        mm += static_cast<double>(mic[i]) * mic[i];
    }
    double b[kTaps];  // the right-hand side, kept for the fit's energy
    for (int j = 0; j < kTaps; ++j) b[j] = a[j][kTaps];
    for (int j = 0; j < kTaps; ++j) {  // Gauss-Jordan; the matrix is positive definite
        for (int k = 0; k < kTaps; ++k) {
            if (k == j) continue;
            const double f = a[k][j] / a[j][j];
            for (int l = j; l <= kTaps; ++l) a[k][l] -= f * a[j][l];
        }
    }
    double fitted = 0;  // h . b, the fit's share of the microphone's energy
    for (int j = 0; j < kTaps; ++j) fitted += a[j][kTaps] / a[j][j] * b[j];
    return 10 * std::log10(std::max(1 - fitted / std::max(mm, 1e-30), 1e-12));
}

// Playback and capture on clocks apart, as two devices are: the playback plays 100 blocks a
// second, the capture as many until `driftFromS` and `pace` times that many from then on; the room
// carries the speaker to the microphone 30 ms late (in time, so the echo then drifts through the
// playback's frames at the capture's pace). The far end is silent over [silentFrom, silentTo)
// seconds; at each slip the echo comes that many frames later from then on.
struct Clocks {
    std::string name;
    double pace, driftFromS;
    double silentFrom, silentTo;
    std::vector<Slip> slips;
    int moves;  // the most the reading may move: finding the echo, then one per slip or drift taken
};

std::pair<std::vector<float>, std::vector<float>> runClocks(const Clocks& c, double seconds, RenderAligner& a) {
    const int rate = 48000;
    const size_t block = 480, n = static_cast<size_t>(seconds * rate);
    std::vector<float> far = loop(speech(kFarText, "en", rate, -20.0), n + rate);
    for (size_t i = static_cast<size_t>(c.silentFrom * rate); i < std::min(far.size(), static_cast<size_t>(c.silentTo * rate)); ++i) far[i] = 0;
    const int64_t t0 = 1'000'000'000, blockNs = 10'000'000, latencyNs = 20'000'000;
    const double roomS = 0.030;
    std::vector<float> ref, mic;
    std::vector<int16_t> r(block), m(block), out(block);
    size_t rendered = 0, nextSlip = 0;
    double slipped = 0;
    for (size_t at = 0; at + block <= n; at += block) {
        // This block's frames were captured from at / (rate * pace) seconds on; it is handled
        // once its last frame is in.
        const auto time = [&](size_t frame) {  // when the capture took this frame, seconds
            const double f = static_cast<double>(frame), from = c.driftFromS * rate;
            return f < from ? f / rate : c.driftFromS + (f - from) / (rate * c.pace);
        };
        const auto capturedNs = static_cast<int64_t>(time(at) * 1e9);
        const auto handledNs = static_cast<int64_t>(time(at + block) * 1e9);
        // Playback block k plays from k * 10 ms on and comes a latency ahead of that.
        for (; static_cast<int64_t>(rendered) * blockNs - latencyNs <= handledNs; ++rendered) {
            for (size_t i = 0; i < block; ++i) r[i] = toPcm(far[rendered * block + i]);
            a.addRender(r.data(), t0 + static_cast<int64_t>(rendered) * blockNs);
        }
        for (size_t i = 0; i < block; ++i) {
            const double s = time(at + i);
            while (nextSlip < c.slips.size() && s >= c.slips[nextSlip].atS) slipped += c.slips[nextSlip++].frames;
            m[i] = toPcm(0.5f * sample(far, (s - roomS) * rate - slipped));
        }
        a.reference(t0 + capturedNs, m.data(), out.data());
        for (size_t i = 0; i < block; ++i) ref.push_back(out[i]), mic.push_back(m[i]);
    }
    return {ref, mic};
}

// Capture and playback at paces apart: the reading follows the echo's pace, so that the echo
// stays put in the reference, sample for sample, with no moves (each would send the cancellers
// back to learning), through the far end's silences and the echo's slips.
TEST(RenderAligner, FollowsAnEchoThatDriftsAsTheClocksDiffer) {
    const std::vector<Clocks> cases = {
        {"no drift", 1.0, 2.0, 0, 0, {}, 2},
        {"capture 0.2 % fast", 1.002, 2.0, 0, 0, {}, 2},
        {"capture 0.1 % slow, the far end silent 3 s", 0.999, 2.0, 4.0, 7.0, {}, 2},
        {"capture 0.2 % fast, the echo slipping half a millisecond", 1.002, 2.0, 0, 0, {{4.5, 24}, {6.5, -24}}, 4},
        // The echo a few milliseconds off once the far end talks again: found near where it was
        // held, and the pace it went at meanwhile taken from its places before and after.
        {"the capture 0.2 % fast from when the far end fell silent", 1.002, 3.0, 3.0, 6.0, {}, 3},
    };
    for (const Clocks& c : cases) {
        SCOPED_TRACE(c.name);
        RenderAligner a(48000, 1, 72000);
            const auto [ref, mic] = runClocks(c, 10.0, a);
            ASSERT_TRUE(a.echoFound());
        EXPECT_NEAR(a.rate(), 1 / c.pace, 2e-5);
        // The echo's lag behind the reference once the drift is followed (the reference then
        // runs at the echo's pace, so a lag in playback frames is 1 / pace of it in captured ones).
        const size_t settled = static_cast<size_t>((std::max(c.driftFromS, c.silentTo) + 1.25) * 48000);
        const int held = delayBehind(ref, mic, settled, 4800);
        const double loud = power(mic, settled, mic.size()) / 10;
        for (size_t at = settled; at + 12000 <= mic.size(); at += 12000) {
            const double t = static_cast<double>(at) / 48000;
            bool skip = power(mic, at, at + 12000) < loud || (t + 0.25 > c.silentFrom && t < c.silentTo + 0.05);
            for (const Slip& s : c.slips) skip = skip || (t + 0.25 > s.atS && t < s.atS + 0.5);
            if (skip) continue;
            EXPECT_LT(residualDb(ref, mic, at, held), -25) << "at " << t << " s";
        }
        EXPECT_LE(a.moves(), c.moves);
        EXPECT_EQ(a.captureDelayBlocks(), 0);
        EXPECT_EQ(a.realignments(), 0);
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
