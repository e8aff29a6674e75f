// Test signals for the noise suppressor: frames, synthetic noise, and real speech made with
// espeak-ng and sox at test time.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace noise_test {

constexpr int kFrameSamples = 480;  // what the suppressor reports; the tests check it once
constexpr int kFrameBytes = 2 * kFrameSamples;
constexpr int kRate = 48000;

inline std::vector<uint8_t> toBytes(const int16_t* samples, size_t count) {
    std::vector<uint8_t> bytes(count * 2);
    std::memcpy(bytes.data(), samples, bytes.size());
    return bytes;
}

inline std::vector<int16_t> toSamples(const std::vector<uint8_t>& bytes) {
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

inline int16_t clamp16(double v) { return static_cast<int16_t>(std::lround(std::fmin(std::fmax(v, -32768.0), 32767.0))); }

// Gaussian white noise of the given RMS, reproducible from the seed.
inline std::vector<double> whiteNoise(size_t count, double rms, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, rms);
    std::vector<double> out(count);
    for (auto& v : out) v = normal(rng);
    return out;
}

inline double power(const std::vector<double>& x, size_t from = 0, size_t to = SIZE_MAX) {
    to = std::min(to, x.size());
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += x[i] * x[i];
    return to > from ? sum / static_cast<double>(to - from) : 0.0;
}

// Spoken text as 48 kHz mono samples (espeak-ng, resampled by sox). Fails the test when the
// tools are missing: scripts/setup installs them.
inline std::vector<double> speech(const std::string& text) {
    const std::string cmd = "espeak-ng -v en -s 150 --stdout '" + text +
                            "' | sox -q -t wav - -t raw -r 48000 -c 1 -b 16 -e signed-integer -L - 2>/dev/null";
    std::vector<double> out;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run espeak-ng | sox";
        return out;
    }
    uint8_t buf[4096];
    size_t n;
    std::vector<uint8_t> bytes;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    const int status = pclose(pipe);
    if (status != 0 || bytes.size() < static_cast<size_t>(kRate)) {
        ADD_FAILURE() << "espeak-ng | sox produced " << bytes.size() << " bytes (status " << status
                      << "); run scripts/setup to install espeak-ng and sox";
        return out;
    }
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<int16_t>(bytes[i] | (bytes[i + 1] << 8)));
    return out;
}

}  // namespace noise_test
