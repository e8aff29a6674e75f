// Real speech (espeak-ng, 48 kHz mono) in white noise through processFrame.
#include "signals.hpp"

#include "noise/NoiseManagerImpl.hpp"

#include <algorithm>
#include <cmath>

using lx_noise::NoiseManagerImpl;
using namespace noise_test;

namespace {

const char* const kSentence = "The quick brown fox jumps over the lazy dog. Noise suppression keeps the voice.";

// Runs whole frames of `noisy` through `nm`; the tail that does not fill a frame is dropped.
// `onFrame(f)` runs before frame f, for example to move a test clock.
template <class F>
std::vector<double> denoise(NoiseManagerImpl& nm, const std::vector<double>& noisy, F onFrame) {
    std::vector<double> out;
    const size_t frames = noisy.size() / kFrameSamples;
    std::vector<int16_t> in(kFrameSamples);
    for (size_t f = 0; f < frames; ++f) {
        onFrame(f);
        for (int i = 0; i < kFrameSamples; ++i) in[i] = clamp16(noisy[f * kFrameSamples + i]);
        auto r = nm.processFrame(toBytes(in.data(), in.size()), 0, kFrameBytes);
        if (!r) {
            ADD_FAILURE() << r.error();
            return out;
        }
        for (int16_t s : toSamples(*r)) out.push_back(s);
    }
    return out;
}

// SNR in dB of `x` against `clean`, comparing x[i + lag] with clean[i] over [from, to).
double snrDb(const std::vector<double>& clean, const std::vector<double>& x, size_t lag, size_t from, size_t to) {
    double signal = 0, error = 0;
    for (size_t i = from; i < to && i + lag < x.size(); ++i) {
        signal += clean[i] * clean[i];
        const double e = x[i + lag] - clean[i];
        error += e * e;
    }
    return 10.0 * std::log10(signal / error);
}

}  // namespace

// At 0 dB SNR the output is several dB closer to the clean speech than the noisy input. The
// suppressor delays its output by a fixed number of samples, found here as the best lag within
// two frames.
TEST(NoiseSpeech, WhiteNoiseAt0dBIsReduced) {
    const auto clean = speech(kSentence);
    ASSERT_FALSE(clean.empty());
    const auto noise = whiteNoise(clean.size(), std::sqrt(power(clean)), 42);
    std::vector<double> noisy(clean.size());
    for (size_t i = 0; i < clean.size(); ++i) noisy[i] = clamp16(clean[i] + noise[i]);

    NoiseManagerImpl nm;
    const auto out = denoise(nm, noisy, [](size_t) {});
    const size_t from = 10 * kFrameSamples;  // the first frames fade in
    const size_t to = out.size() - 2 * kFrameSamples;
    const double before = snrDb(clean, noisy, 0, from, to);
    double after = -1e9;
    size_t bestLag = 0;
    for (size_t lag = 0; lag <= 2 * kFrameSamples; ++lag) {
        const double s = snrDb(clean, out, lag, from, to);
        if (s > after) after = s, bestLag = lag;
    }
    RecordProperty("snr_in_db", std::to_string(before));
    RecordProperty("snr_out_db", std::to_string(after));
    std::printf("SNR against clean speech: input %.2f dB, output %.2f dB (lag %zu samples)\n", before, after, bestLag);
    EXPECT_NEAR(before, 0.0, 0.5);
    EXPECT_GE(after - before, 5.0);
}

// With the cutoff on (default threshold 0.95, hold 500 ms), a stretch of pure noise between two
// sentences comes out silent once the hold has run out, while the speech frames pass. The clock
// follows the audio: 10 ms per frame.
TEST(NoiseSpeech, CutoffSilencesPureNoiseAndPassesSpeech) {
    const auto sentence = speech(kSentence);
    ASSERT_FALSE(sentence.empty());
    const size_t gap = 3 * kRate;
    std::vector<double> clean = sentence;
    const size_t gapStart = clean.size();
    clean.resize(clean.size() + gap, 0.0);
    const size_t gapEnd = clean.size();
    clean.insert(clean.end(), sentence.begin(), sentence.end());

    const double speechPower = power(sentence);
    const auto noise = whiteNoise(clean.size(), std::sqrt(speechPower), 43);
    std::vector<double> noisy(clean.size());
    for (size_t i = 0; i < clean.size(); ++i) noisy[i] = clean[i] + noise[i];

    double nowMs = 50000.0;
    NoiseManagerImpl nm([&] { return nowMs; });
    nm.enableVoiceDetectionCutoff(500, 0.95f, 0.0f);
    const auto out = denoise(nm, noisy, [&](size_t f) { nowMs = 50000.0 + 10.0 * static_cast<double>(f); });

    auto frameSilent = [&](size_t f) {
        return std::all_of(out.begin() + f * kFrameSamples, out.begin() + (f + 1) * kFrameSamples,
                           [](double s) { return s == 0.0; });
    };
    // Pure noise: from hold + 300 ms after the gap starts until the gap ends, every frame silent.
    const size_t firstSilent = (gapStart + kRate / 2 + kRate * 3 / 10) / kFrameSamples + 1;
    const size_t gapEndFrame = gapEnd / kFrameSamples;
    size_t loud = 0;
    for (size_t f = firstSilent; f < gapEndFrame; ++f) loud += !frameSilent(f);
    EXPECT_EQ(loud, 0u) << "of " << gapEndFrame - firstSilent << " pure-noise frames after the hold";

    // Speech: frames whose clean energy is well above the sentence's mean power pass processed.
    size_t speechFrames = 0, passed = 0;
    for (size_t f = 10; f < out.size() / kFrameSamples; ++f) {
        if (power(clean, f * kFrameSamples, (f + 1) * kFrameSamples) < 0.1 * speechPower) continue;
        ++speechFrames;
        passed += !frameSilent(f);
    }
    std::printf("cutoff: %zu of %zu speech frames passed; %zu pure-noise frames checked\n", passed, speechFrames,
                gapEndFrame - firstSilent);
    ASSERT_GT(speechFrames, 200u);
    EXPECT_GE(static_cast<double>(passed), 0.95 * static_cast<double>(speechFrames));
}
