// The active speech level of a signal, after ITU-T P.56's method B: the mean power over the
// samples where the talker is active, "active" meaning that the signal's envelope (|x| smoothed
// twice with a 30 ms time constant, held for 200 ms) is above a threshold that sits 15.9 dB
// below the level of what it lets through. Pauses and the noise in them do not count, so a
// talker who pauses more is not taken for a quieter one.
//
// Levels are in dBFS on 16-bit-scale floats, against the power of a full-scale square wave
// (32768²): the convention of tests/echo/EchoScene.hpp, where a full-scale sine is at -3 dBFS.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace speech_level {

struct Level {
    double dbfs = -200.0;      // the active speech level; -200 if nothing is active
    double activity = 0.0;     // the share of samples counted as active, 0 to 1
};

// The active speech level of x[from, to) at `rate`.
inline Level activeLevel(const std::vector<float>& x, size_t from, size_t to, int rate) {
    to = std::min(to, x.size());
    if (from >= to) return {};
    const size_t n = to - from;
    const double g = std::exp(-1.0 / (0.03 * rate));
    const size_t hold = static_cast<size_t>(0.2 * rate);

    // The envelope, then its maximum over the last 200 ms (the hangover), with a monotonic queue.
    std::vector<double> env(n);
    double p = 0, q = 0;
    for (size_t i = 0; i < n; ++i) {
        p = g * p + (1 - g) * std::fabs(static_cast<double>(x[from + i]));
        q = g * q + (1 - g) * p;
        env[i] = q;
    }
    std::vector<size_t> queue(n);
    size_t head = 0, tail = 0;
    std::vector<double> held(n);
    for (size_t i = 0; i < n; ++i) {
        while (tail > head && env[queue[tail - 1]] <= env[i]) --tail;
        queue[tail++] = i;
        while (queue[head] + hold < i) ++head;
        held[i] = env[queue[head]];
    }

    // Energy and count per 0.25 dB band of the held envelope, from full scale down to -120 dBFS;
    // then thresholds from the top down until the level they let through is 15.9 dB above them.
    constexpr double kStepDb = 0.25, kMarginDb = 15.9, kFloorDb = -120.0;
    const size_t bands = static_cast<size_t>(-kFloorDb / kStepDb) + 1;
    std::vector<double> energy(bands, 0.0);
    std::vector<size_t> count(bands, 0);
    double total = 0;
    for (size_t i = 0; i < n; ++i) {
        const double v = x[from + i];
        total += v * v;
        const double envDb = 20.0 * std::log10(std::max(held[i], 1e-12) / 32768.0);
        const double b = std::floor(-envDb / kStepDb);
        if (b < 0 || b >= static_cast<double>(bands)) continue;
        energy[static_cast<size_t>(b)] += v * v;
        ++count[static_cast<size_t>(b)];
    }
    double e = 0;
    size_t c = 0;
    for (size_t b = 0; b < bands; ++b) {
        e += energy[b];
        c += count[b];
        if (c == 0 || e <= 0) continue;
        const double thresholdDb = -static_cast<double>(b + 1) * kStepDb;
        const double levelDb = 10.0 * std::log10(e / static_cast<double>(c) / (32768.0 * 32768.0));
        if (levelDb - thresholdDb >= kMarginDb) {
            return {levelDb, static_cast<double>(c) / static_cast<double>(n)};
        }
    }
    // Never 15.9 dB above a threshold down to the floor: nothing but a whisper, all of it active.
    if (total <= 0) return {};
    return {10.0 * std::log10(total / static_cast<double>(n) / (32768.0 * 32768.0)), 1.0};
}

inline Level activeLevel(const std::vector<float>& x, int rate) { return activeLevel(x, 0, x.size(), rate); }

// The plain RMS level of x[from, to) in dBFS, same reference.
inline double rmsDbfs(const std::vector<float>& x, size_t from, size_t to) {
    to = std::min(to, x.size());
    double s = 0;
    for (size_t i = from; i < to; ++i) s += static_cast<double>(x[i]) * x[i];
    s /= static_cast<double>(std::max<size_t>(1, to - from));
    return 10.0 * std::log10(std::max(s, 1e-20) / (32768.0 * 32768.0));
}

}  // namespace speech_level
