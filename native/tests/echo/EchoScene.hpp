// A synthetic acoustic echo path and the measures taken on a canceller's output: shared by the
// echo tests, the echo benchmark and the candidate comparison (native/bench/candidates).
//
// The room is sparse: a direct tap after the path's delay, then reflections every 0.3 to 1.5 ms
// whose amplitude decays by 60 dB over `tailMs`, scaled so that the echo carries `gainDb` of the
// far end's power (for a white signal). Speech comes from espeak-ng through sox, in its
// repeatable mode (-R: a seeded dither), so that every run, and EchoBenchmark.java, get the same
// samples.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace echo_scene {

struct Room {
    std::vector<std::pair<int, float>> taps;  // sample offset, gain
};

inline uint32_t xorshift(uint32_t& x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// Uniform in [0, 1).
inline float uniform(uint32_t& x) { return static_cast<float>(xorshift(x) >> 8) / 16777216.0f; }

inline Room makeRoom(int rate, double delayMs, double tailMs, double gainDb, uint32_t seed) {
    Room room;
    uint32_t x = seed ? seed : 1u;
    const int delay = static_cast<int>(std::lround(delayMs * rate / 1000.0));
    room.taps.emplace_back(delay, 1.0f);
    for (double t = 0.3 + 1.2 * uniform(x); t < tailMs; t += 0.3 + 1.2 * uniform(x)) {
        const double envelope = std::pow(10.0, -3.0 * t / tailMs);  // -60 dB at tailMs
        const float sign = (xorshift(x) & 1u) ? 1.0f : -1.0f;
        const float a = static_cast<float>(0.45 * envelope * (0.5 + 0.5 * uniform(x)));
        room.taps.emplace_back(delay + static_cast<int>(std::lround(t * rate / 1000.0)), sign * a);
    }
    double energy = 0;
    for (auto& [at, g] : room.taps) energy += static_cast<double>(g) * g;
    const double scale = std::sqrt(std::pow(10.0, gainDb / 10.0) / energy);
    for (auto& tap : room.taps) tap.second = static_cast<float>(tap.second * scale);
    return room;
}

// y = room * x, as long as x.
inline std::vector<float> convolve(const Room& room, const std::vector<float>& x) {
    std::vector<float> y(x.size(), 0.0f);
    for (const auto& [at, g] : room.taps) {
        const size_t offset = static_cast<size_t>(at);
        for (size_t i = offset; i < x.size(); ++i) y[i] += g * x[i - offset];
    }
    return y;
}

// espeak-ng's speech as mono floats in 16-bit scale at `rate`, scaled to `rmsDbfs`.
inline std::vector<float> speech(const std::string& text, const std::string& voice, int rate, double rmsDbfs) {
    const std::string cmd = "espeak-ng -v '" + voice + "' --stdout '" + text +
                            "' | sox -R -t wav - -t raw -r " + std::to_string(rate) +
                            " -c 1 -b 16 -e signed-integer -L -";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run espeak-ng | sox");
    std::vector<float> pcm;
    int16_t chunk[8192];
    for (size_t n; (n = fread(chunk, sizeof chunk[0], 8192, p)) > 0;) pcm.insert(pcm.end(), chunk, chunk + n);
    if (pclose(p) != 0 || pcm.size() < static_cast<size_t>(rate)) throw std::runtime_error("espeak-ng | sox failed");
    double sum = 0;
    for (float v : pcm) sum += static_cast<double>(v) * v;
    const double gain = 32768.0 * std::pow(10.0, rmsDbfs / 20.0) / std::sqrt(sum / static_cast<double>(pcm.size()));
    for (float& v : pcm) v = static_cast<float>(v * gain);
    return pcm;
}

// `x` repeated (or cut) to n samples.
inline std::vector<float> loop(const std::vector<float>& x, size_t n) {
    std::vector<float> y(n);
    for (size_t i = 0; i < n; ++i) y[i] = x[i % x.size()];
    return y;
}

// White noise at `rmsDbfs`, 16-bit scale.
inline std::vector<float> noise(size_t n, double rmsDbfs, uint32_t seed) {
    uint32_t x = seed ? seed : 1u;
    const float a = static_cast<float>(32768.0 * std::pow(10.0, rmsDbfs / 20.0) * std::sqrt(3.0));
    std::vector<float> y(n);
    for (float& v : y) v = a * (2.0f * uniform(x) - 1.0f);
    return y;
}

inline double power(const std::vector<float>& x, size_t from, size_t to) {
    double s = 0;
    for (size_t i = from; i < to; ++i) s += static_cast<double>(x[i]) * x[i];
    return s / static_cast<double>(std::max<size_t>(1, to - from));
}

inline double db(double ratio) { return 10.0 * std::log10(std::max(ratio, 1e-30)); }

// Echo reduction over [from, to): the microphone's power against the output's.
inline double erleDb(const std::vector<float>& mic, const std::vector<float>& out, size_t from, size_t to) {
    return db(power(mic, from, to) / std::max(power(out, from, to), 1e-9));
}

// Pearson correlation of a and b over [from, to).
inline double correlation(const std::vector<float>& a, const std::vector<float>& b, size_t from, size_t to) {
    double ma = 0, mb = 0;
    for (size_t i = from; i < to; ++i) ma += a[i], mb += b[i];
    const double n = static_cast<double>(to - from);
    ma /= n, mb /= n;
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = from; i < to; ++i) {
        const double da = a[i] - ma, db_ = b[i] - mb;
        sab += da * db_, saa += da * da, sbb += db_ * db_;
    }
    return sab / std::sqrt(std::max(saa * sbb, 1e-30));
}

// The correlation of `ref` with `out` delayed by the lag (0 to maxLag samples) that fits best:
// a canceller may hold its output back by a block or so. Returns {correlation, lag}.
inline std::pair<double, int> alignedCorrelation(const std::vector<float>& ref, const std::vector<float>& out,
                                                 size_t from, size_t to, int maxLag) {
    std::pair<double, int> best{-2.0, 0};
    const size_t span = std::min<size_t>(to - from, 48000);  // the lag is found on the first second
    for (int lag = 0; lag <= maxLag; ++lag) {
        double sab = 0, saa = 0, sbb = 0;
        for (size_t i = from; i < from + span && i + static_cast<size_t>(lag) < out.size(); ++i) {
            const double a = ref[i], b = out[i + static_cast<size_t>(lag)];
            sab += a * b, saa += a * a, sbb += b * b;
        }
        const double c = sab / std::sqrt(std::max(saa * sbb, 1e-30));
        if (c > best.first) best = {c, lag};
    }
    std::vector<float> shifted(out.size(), 0.0f);
    for (size_t i = 0; i + static_cast<size_t>(best.second) < out.size(); ++i) shifted[i] = out[i + static_cast<size_t>(best.second)];
    best.first = correlation(ref, shifted, from, std::min(to, out.size() - static_cast<size_t>(best.second)));
    return best;
}

// Time (seconds after `from`) from which every 250 ms window in [from, to) where the far end
// talks (the echo's power there at most 10 dB below its mean over [from, to)) is reduced by at
// least `targetDb`; negative if none is.
inline double convergenceSeconds(const std::vector<float>& echo, const std::vector<float>& mic,
                                 const std::vector<float>& out, size_t from, size_t to, int rate, double targetDb) {
    const size_t w = static_cast<size_t>(rate / 4);
    const double active = power(echo, from, to) / 10.0;
    double converged = 0;
    bool any = false;
    for (size_t s = from; s + w <= to; s += w) {
        if (power(echo, s, s + w) < active) continue;
        any = true;
        if (erleDb(mic, out, s, s + w) < targetDb) converged = static_cast<double>(s + w - from) / rate;
    }
    if (!any || converged >= static_cast<double>(to - from) / rate - 0.25) return -1;
    return converged;
}

// Float samples in 16-bit scale to int16 (rounded, clamped) and back.
inline int16_t toPcm(float v) {
    v = std::nearbyint(v);
    return static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

inline std::vector<uint8_t> pcmBytes(const std::vector<float>& x, size_t from, size_t n) {
    std::vector<uint8_t> bytes(2 * n);
    for (size_t i = 0; i < n; ++i) {
        const int16_t v = toPcm(x[from + i]);
        bytes[2 * i] = static_cast<uint8_t>(v & 0xff);
        bytes[2 * i + 1] = static_cast<uint8_t>((v >> 8) & 0xff);
    }
    return bytes;
}

inline void appendPcm(std::vector<float>& to, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        to.push_back(static_cast<float>(static_cast<int16_t>(bytes[i] | (bytes[i + 1] << 8))));
}

// The voices of the two ends.
inline const char* kFarText =
    "The quick brown fox jumps over the lazy dog. A call on laptop speakers must not send the far end "
    "its own voice. She sells sea shells by the sea shore, and the shells she sells are surely sea shells.";
inline const char* kNearText =
    "Peter Piper picked a peck of pickled peppers. How much wood would a woodchuck chuck if a woodchuck "
    "could chuck wood? Every good boy deserves fudge.";

// One run's signals: the far end (render), the echo alone, the near end alone, and the microphone
// (echo + near end + noise), all at `rate`, mono.
struct Scene {
    int rate = 48000;
    std::vector<float> far, echo, nearEnd, mic;
};

// Far-end speech throughout; the echo path of `delayMs` until `changeAt` seconds, then one of
// `changedDelayMs` (a different room); the near end talks from `nearFrom` seconds on (never if
// negative). Levels: far end -20 dBFS, echo -6 dB below it, near end at the echo's level, noise
// -70 dBFS.
inline Scene makeScene(int rate, double seconds, double delayMs, double changeAt, double changedDelayMs,
                       double nearFrom) {
    Scene s;
    s.rate = rate;
    const size_t n = static_cast<size_t>(seconds * rate);
    s.far = loop(speech(kFarText, "en", rate, -20.0), n);
    const Room first = makeRoom(rate, delayMs, 300.0, -6.0, 0x9e3779b9u);
    s.echo = convolve(first, s.far);
    if (changeAt >= 0 && changeAt < seconds) {
        const Room second = makeRoom(rate, changedDelayMs, 300.0, -6.0, 0x7f4a7c15u);
        const auto changed = convolve(second, s.far);
        std::copy(changed.begin() + static_cast<long>(changeAt * rate), changed.end(),
                  s.echo.begin() + static_cast<long>(changeAt * rate));
    }
    s.nearEnd.assign(n, 0.0f);
    if (nearFrom >= 0) {
        const auto v = speech(kNearText, "en+f3", rate, -26.0);
        for (size_t i = static_cast<size_t>(nearFrom * rate), j = 0; i < n; ++i, ++j) s.nearEnd[i] = v[j % v.size()];
    }
    const auto hiss = noise(n, -70.0, 0x2545f491u);
    s.mic.resize(n);
    for (size_t i = 0; i < n; ++i) s.mic[i] = s.echo[i] + s.nearEnd[i] + hiss[i];
    return s;
}

}  // namespace echo_scene
