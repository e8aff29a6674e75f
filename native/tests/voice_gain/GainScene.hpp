// A talker for gain control: espeak-ng's sentences (tests/echo/EchoScene.hpp's speech()) with
// pauses of 0.7, 1.5 and 3 s between them, at a chosen active speech level, and white noise
// throughout at a chosen distance below the speech; and the measures taken on what a gain
// stage made of it. Shared by the gain tests, the gain benchmark and the comparison of gain
// controls (native/bench/candidates/agc).
#pragma once

#include "echo/EchoScene.hpp"
#include "voice_gain/SpeechLevel.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace gain_scene {

struct Scene {
    int rate = 48000;
    std::vector<float> in;                          // speech and noise, 16-bit scale
    std::vector<std::pair<size_t, size_t>> talk;    // the sentences, first sample to one past the last
    std::vector<std::pair<size_t, size_t>> pauses;  // the pauses' inner parts (150 ms in from each edge)
};

// The sentences at `rate`, each at an active level of 0 dBFS (made once per rate: espeak-ng is slow).
inline const std::vector<std::vector<float>>& sentences(int rate) {
    static std::map<int, std::vector<std::vector<float>>> made;
    auto& s = made[rate];
    if (s.empty()) {
        const char* texts[] = {
            "Peter Piper picked a peck of pickled peppers.",
            "How much wood would a woodchuck chuck if a woodchuck could chuck wood?",
            "The quick brown fox jumps over the lazy dog.",
            "She sells sea shells by the sea shore.",
            "Every good boy deserves fudge, and every call deserves a steady level.",
        };
        for (const char* t : texts) {
            auto v = echo_scene::speech(t, "en", rate, -20.0);
            const double gain = std::pow(10.0, -speech_level::activeLevel(v, rate).dbfs / 20.0);
            for (float& x : v) x = static_cast<float>(x * gain);
            s.push_back(std::move(v));
        }
    }
    return s;
}

// `seconds` of talk at an active speech level of `speechDbfs`, a pause after every sentence, and
// white noise `gapDb` below the speech level throughout (0.5 s of it alone first).
inline Scene makeScene(int rate, double seconds, double speechDbfs, double gapDb = 30.0) {
    Scene s;
    s.rate = rate;
    const size_t n = static_cast<size_t>(seconds * rate);
    const size_t edge = static_cast<size_t>(0.15 * rate);
    const double pauses[] = {0.7, 1.5, 3.0};
    const float gain = static_cast<float>(std::pow(10.0, speechDbfs / 20.0));
    s.in.assign(n, 0.0f);
    size_t at = static_cast<size_t>(0.5 * rate);
    for (size_t k = 0; at < n; ++k) {
        const auto& v = sentences(rate)[k % sentences(rate).size()];
        for (size_t i = 0; i < v.size() && at + i < n; ++i) s.in[at + i] = gain * v[i];
        s.talk.emplace_back(at, std::min(n, at + v.size()));
        at += v.size();
        const size_t pause = static_cast<size_t>(pauses[k % 3] * rate);
        if (at + pause <= n) s.pauses.emplace_back(at + edge, at + pause - edge);
        at += pause;
    }
    const auto hiss = echo_scene::noise(n, speechDbfs - gapDb, 0x2545f491u);
    for (size_t i = 0; i < n; ++i) s.in[i] += hiss[i];
    return s;
}

// What a gain stage made of a scene, from `from` seconds on.
struct Measures {
    double levelDbfs;    // the output's active speech level
    double gapInDb;      // speech level against the noise in the pauses, in the input
    double gapOutDb;     // ... and in the output
    double peakDbfs;     // the largest output sample against full scale (0 = 32768)
    double settledAfter; // seconds from which every second of talk is within `toleranceDb` of the target; -1 never
    double worstDb;      // the farthest any of those seconds is from the target after `from`
};

// The RMS level of x over the pauses that start at or after `from`.
inline double pauseDbfs(const std::vector<float>& x, const Scene& s, size_t from) {
    double e = 0;
    size_t count = 0;
    for (const auto& [a, b] : s.pauses) {
        if (a < from) continue;
        for (size_t i = a; i < b && i < x.size(); ++i) e += static_cast<double>(x[i]) * x[i];
        count += b - a;
    }
    return 10.0 * std::log10(std::max(e / static_cast<double>(std::max<size_t>(count, 1)), 1e-20) / (32768.0 * 32768.0));
}

inline Measures measure(const Scene& s, const std::vector<float>& out, double targetDbfs, double from = 3.0,
                        double toleranceDb = 3.0) {
    const size_t start = static_cast<size_t>(from * s.rate);
    Measures m{};
    m.levelDbfs = speech_level::activeLevel(out, start, out.size(), s.rate).dbfs;
    m.gapInDb = speech_level::activeLevel(s.in, start, s.in.size(), s.rate).dbfs - pauseDbfs(s.in, s, start);
    m.gapOutDb = m.levelDbfs - pauseDbfs(out, s, start);
    float peak = 0;
    for (float v : out) peak = std::max(peak, std::fabs(v));
    m.peakDbfs = 20.0 * std::log10(std::max<double>(peak, 1e-9) / 32768.0);
    // One-second windows every 250 ms within a sentence.
    const size_t w = static_cast<size_t>(s.rate), hop = w / 4;
    m.settledAfter = 0;
    m.worstDb = 0;
    bool lastOff = false;
    for (const auto& [first, end] : s.talk) {
        for (size_t a = first; a + w <= std::min(end, out.size()); a += hop) {
            const double off = speech_level::activeLevel(out, a, a + w, s.rate).dbfs - targetDbfs;
            lastOff = std::fabs(off) > toleranceDb;
            if (lastOff) m.settledAfter = static_cast<double>(a + w) / s.rate;
            if (a >= start && std::fabs(off) > std::fabs(m.worstDb)) m.worstDb = off;
        }
    }
    if (lastOff) m.settledAfter = -1;
    return m;
}

}  // namespace gain_scene
