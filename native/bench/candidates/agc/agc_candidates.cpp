// Compares the gain controls that could serve the voice processor on the same talkers
// (tests/voice_gain/GainScene.hpp: espeak-ng sentences with pauses, noise 30 dB below):
// WebRTC's adaptive digital gain control (Debian's libwebrtc-audio-processing 0.3, a module with
// only that on), Speex's preprocessor AGC (libspeexdsp) at the stream's rate, and Speex's AGC at
// 16 kHz on a decimated copy with its gain read back and applied at the stream's rate; with
// settings of each. For every candidate: the active speech level after 3 s of talk at -45 and at
// -15 dBFS, when it settles within 3 dB of the target, how much closer the noise in the pauses
// comes to the speech, the peak sample, and the cost of a 10 ms block. Built and run by
// scripts/agc-candidates; not part of the library.
#include "voice_gain/GainScene.hpp"

#include "voice/GainController.hpp"

#include <speex/speex_preprocess.h>
#include <speex/speex_resampler.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

using gain_scene::Scene;

namespace {

struct Agc {
    virtual ~Agc() = default;
    // One 10 ms mono block in 16-bit scale, in place.
    virtual void process(float* x) = 0;
    virtual double gainDb() { return 0; }
};

inline int16_t toPcm(float v) { return echo_scene::toPcm(v); }

// WebRTC's gain control alone in an audio processing module. `target`: the library's target
// level (dB below full scale, 0-31); `compression`: the most gain its compressor adds (dB);
// `experimental`: the module's default experimental AGC (which turns the mode into a fixed
// digital one driven by a virtual microphone volume) left on.
struct WebRtc final : Agc {
    std::unique_ptr<webrtc::AudioProcessing> apm;
    size_t n;
    std::vector<float> buf;
    float* ptr[1];
    webrtc::StreamConfig stream;
    WebRtc(int rate, int target, int compression, bool limiter, bool experimental = false,
           webrtc::GainControl::Mode mode = webrtc::GainControl::kAdaptiveDigital)
        : n(static_cast<size_t>(rate / 100)), buf(n), stream(rate, 1) {
        webrtc::Config config;
        config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(experimental));
        apm.reset(webrtc::AudioProcessing::Create(config));
        const webrtc::ProcessingConfig formats = {{stream, stream, stream, stream}};
        auto* gc = apm->gain_control();
        if (apm->Initialize(formats) != 0 || gc->set_mode(mode) != 0 ||
            gc->set_target_level_dbfs(target) != 0 || gc->set_compression_gain_db(compression) != 0 ||
            gc->enable_limiter(limiter) != 0 || gc->Enable(true) != 0)
            throw std::runtime_error("webrtc gain control setup");
        ptr[0] = buf.data();
    }
    void process(float* x) override {
        for (size_t i = 0; i < n; ++i) buf[i] = x[i] * (1.0f / 32768.0f);
        apm->set_stream_delay_ms(0);
        if (apm->gain_control()->mode() == webrtc::GainControl::kAdaptiveAnalog)
            apm->gain_control()->set_stream_analog_level(level);
        if (apm->ProcessStream(ptr, stream, stream, ptr) != 0) throw std::runtime_error("webrtc process");
        if (apm->gain_control()->mode() == webrtc::GainControl::kAdaptiveAnalog)
            level = apm->gain_control()->stream_analog_level();
        for (size_t i = 0; i < n; ++i) x[i] = buf[i] * 32768.0f;
    }
    int level = 128;
};

void speexSet(SpeexPreprocessState* st, int request, int value) {
    spx_int32_t v = value;
    speex_preprocess_ctl(st, request, &v);
}

SpeexPreprocessState* makeSpeex(int rate, float level, int inc, int dec, int maxGain) {
    SpeexPreprocessState* st = speex_preprocess_state_init(rate / 100, rate);
    speexSet(st, SPEEX_PREPROCESS_SET_DENOISE, 0);
    speexSet(st, SPEEX_PREPROCESS_SET_AGC, 1);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC_LEVEL, &level);
    speexSet(st, SPEEX_PREPROCESS_SET_AGC_INCREMENT, inc);
    speexSet(st, SPEEX_PREPROCESS_SET_AGC_DECREMENT, dec);
    speexSet(st, SPEEX_PREPROCESS_SET_AGC_MAX_GAIN, maxGain);
    return st;
}

// Speex's preprocessor at the stream's rate, its denoiser off: its output is the stream.
// `level`: its target (an RMS in 16-bit units, over what it takes for speech).
struct Speex final : Agc {
    SpeexPreprocessState* st;
    size_t n;
    std::vector<spx_int16_t> pcm;
    Speex(int rate, float level, int inc = 12, int dec = -40, int maxGain = 30)
        : st(makeSpeex(rate, level, inc, dec, maxGain)), n(static_cast<size_t>(rate / 100)), pcm(n) {}
    ~Speex() override { speex_preprocess_state_destroy(st); }
    void process(float* x) override {
        for (size_t i = 0; i < n; ++i) pcm[i] = toPcm(x[i]);
        speex_preprocess_run(st, pcm.data());
        for (size_t i = 0; i < n; ++i) x[i] = pcm[i];
    }
    double gainDb() override {
        spx_int32_t g = 0;
        speex_preprocess_ctl(st, SPEEX_PREPROCESS_GET_AGC_GAIN, &g);
        return g;  // whole dB
    }
};

// Speex's preprocessor on a 16 kHz copy (the stream decimated by Speex's resampler at
// `quality`); its output is dropped and its gain, read back, is applied to the stream, moved
// linearly across each block from the last block's.
struct SpeexLow final : Agc {
    SpeexPreprocessState* st;
    SpeexResamplerState* down = nullptr;
    size_t n, m;
    std::vector<float> low;
    std::vector<spx_int16_t> pcm;
    float last = 1.0f;
    SpeexLow(int rate, float level, int quality = 3, int inc = 12, int dec = -40, int maxGain = 30)
        : st(makeSpeex(16000, level, inc, dec, maxGain)), n(static_cast<size_t>(rate / 100)), m(160), low(m), pcm(m) {
        if (rate != 16000) {
            int e = 0;
            down = speex_resampler_init(1, static_cast<spx_uint32_t>(rate), 16000, quality, &e);
        }
    }
    ~SpeexLow() override {
        speex_preprocess_state_destroy(st);
        if (down) speex_resampler_destroy(down);
    }
    void process(float* x) override {
        if (down) {
            spx_uint32_t in = static_cast<spx_uint32_t>(n), out = static_cast<spx_uint32_t>(m);
            speex_resampler_process_float(down, 0, x, &in, low.data(), &out);
            for (size_t i = 0; i < m; ++i) pcm[i] = toPcm(low[i]);
        } else {
            for (size_t i = 0; i < m; ++i) pcm[i] = toPcm(x[i]);
        }
        speex_preprocess_run(st, pcm.data());
        spx_int32_t g = 100;
        speex_preprocess_ctl(st, SPEEX_PREPROCESS_GET_AGC_GAIN, &g);
        // The gain comes back in whole dB.
        const float next = std::pow(10.0f, static_cast<float>(g) / 20.0f);
        for (size_t i = 0; i < n; ++i) x[i] *= last + (next - last) * static_cast<float>(i + 1) / static_cast<float>(n);
        last = next;
    }
    double gainDb() override { return 20.0 * std::log10(std::max(last, 1e-3f)); }
};

// The library's gain controller (src/voice).
struct Library final : Agc {
    lx_voice::GainController gc;
    float* ch[1];
    Library(int rate, int target) : gc(rate, 1) { gc.setTarget(target); }
    void process(float* x) override {
        ch[0] = x;
        gc.process(ch);
    }
    double gainDb() override { return gc.gainDb(); }
};

using Factory = std::function<std::unique_ptr<Agc>(int rate)>;

struct Run {
    std::vector<float> out;
    double usPerBlock = 0;
};

Run run(const Factory& make, const Scene& s) {
    auto agc = make(s.rate);
    const size_t n = static_cast<size_t>(s.rate / 100);
    Run r;
    r.out = s.in;
    double seconds = 0;
    size_t blocks = 0;
    for (size_t at = 0; at + n <= r.out.size(); at += n, ++blocks) {
        const auto t0 = std::chrono::steady_clock::now();
        agc->process(r.out.data() + at);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    r.out.resize(blocks * n);
    r.usPerBlock = 1e6 * seconds / static_cast<double>(blocks);
    return r;
}

// How much the talker's own dynamics shrink: the spread (standard deviation, dB) of the levels
// of 20 ms frames of talk after `from` seconds, output against input. A compressor squeezes it,
// a slow gain control leaves it.
double dynamicsChangeDb(const Scene& s, const std::vector<float>& out, double from = 3.0) {
    const size_t f = static_cast<size_t>(s.rate / 50);
    const double floor = speech_level::activeLevel(s.in, s.rate).dbfs - 25.0;
    double sums[2][2] = {};
    size_t count = 0;
    for (const auto& [a, b] : s.talk) {
        for (size_t i = std::max(a, static_cast<size_t>(from * s.rate)); i + f <= std::min(b, out.size()); i += f) {
            const double li = speech_level::rmsDbfs(s.in, i, i + f);
            if (li < floor) continue;
            const double lo = speech_level::rmsDbfs(out, i, i + f);
            sums[0][0] += li, sums[0][1] += li * li, sums[1][0] += lo, sums[1][1] += lo * lo;
            ++count;
        }
    }
    auto sd = [&](int k) {
        const double m = sums[k][0] / static_cast<double>(count);
        return std::sqrt(std::max(0.0, sums[k][1] / static_cast<double>(count) - m * m));
    };
    return count ? sd(1) - sd(0) : 0.0;
}

std::string number(double v, const char* format = "%.1f") {
    char b[32];
    std::snprintf(b, sizeof b, format, v);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    const int rate = std::getenv("AGC_RATE") ? std::atoi(std::getenv("AGC_RATE")) : 48000;
    const int target = std::getenv("AGC_TARGET") ? std::atoi(std::getenv("AGC_TARGET")) : -26;
    const double gap = std::getenv("AGC_GAP") ? std::atof(std::getenv("AGC_GAP")) : 30.0;
    std::vector<std::pair<std::string, Factory>> candidates;
    for (int t : {0, 3, 9, 12, 15, 20})
        for (int c : {9, 20, 30}) {
            candidates.emplace_back("webrtc adaptive digital, target " + std::to_string(t) + ", compression " +
                                        std::to_string(c) + " dB, limiter",
                                    [t, c](int r) { return std::make_unique<WebRtc>(r, t, c, true); });
        }
    candidates.emplace_back("webrtc adaptive digital, target 12, compression 30 dB, no limiter",
                            [](int r) { return std::make_unique<WebRtc>(r, 12, 30, false); });
    candidates.emplace_back("webrtc adaptive digital, target 12, compression 30 dB, limiter, experimental AGC on",
                            [](int r) { return std::make_unique<WebRtc>(r, 12, 30, true, true); });
    candidates.emplace_back("webrtc fixed digital, target 12, compression 20 dB, limiter",
                            [](int r) { return std::make_unique<WebRtc>(r, 12, 20, true, false, webrtc::GainControl::kFixedDigital); });
    for (float level : {8000.f, 12000.f, 14000.f, 16000.f}) {
        candidates.emplace_back("speex at the stream's rate, level " + number(level, "%.0f"),
                                [level](int r) { return std::make_unique<Speex>(r, level); });
    }
    candidates.emplace_back("speex at the stream's rate, level 14000, +20/-40 dB/s",
                            [](int r) { return std::make_unique<Speex>(r, 14000.f, 20, -40, 30); });
    for (float level : {6000.f, 8000.f, 10000.f}) {
        candidates.emplace_back("speex at 16 kHz, gain read back, level " + number(level, "%.0f"),
                                [level](int r) { return std::make_unique<SpeexLow>(r, level); });
    }
    candidates.emplace_back("speex at 16 kHz, gain read back, level 8000, +20/-40 dB/s",
                            [](int r) { return std::make_unique<SpeexLow>(r, 8000.f, 3, 20, -40, 30); });
    candidates.emplace_back("speex at 16 kHz, gain read back, level 8000, +20/-40 dB/s, resampler quality 0",
                            [](int r) { return std::make_unique<SpeexLow>(r, 8000.f, 0, 20, -40, 30); });
    candidates.emplace_back("the library's gain controller (src/voice), target " + std::to_string(target),
                            [target](int r) { return std::make_unique<Library>(r, target); });
    const std::string only = argc > 1 ? argv[1] : "";

    const Scene quiet = gain_scene::makeScene(rate, 15.0, -45.0, gap);
    const Scene loud = gain_scene::makeScene(rate, 15.0, -15.0, gap);
    std::printf("target %d dBFS, %d Hz, noise %.0f dB below the speech\n", target, rate, gap);
    std::printf("%-90s | -45 in: level, worst s, settled, gap change, peak, dynamics | -15 in: the same | us/10ms\n",
                "candidate");
    for (const auto& [name, make] : candidates) {
        if (!only.empty() && name.find(only) == std::string::npos) continue;
        std::string row = name;
        row.resize(90, ' ');
        double cost = 0;
        for (const Scene* s : {&quiet, &loud}) {
            const Run r = run(make, *s);
            const auto m = gain_scene::measure(*s, r.out, target);
            row += " | " + number(m.levelDbfs) + " " + number(m.worstDb, "%+.1f") + " " + number(m.settledAfter, "%.2f") + " s " +
                   number(m.gapOutDb - m.gapInDb) + " " + number(m.peakDbfs) + " " + number(dynamicsChangeDb(*s, r.out));
            cost = std::max(cost, r.usPerBlock);
        }
        row += " | " + number(cost);
        std::printf("%s\n", row.c_str());
        std::fflush(stdout);
    }
}
