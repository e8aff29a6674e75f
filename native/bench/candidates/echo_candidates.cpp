// Compares the echo cancellers that could serve the engine on the same synthetic scenes
// (tests/echo/EchoScene.hpp): Speex's (libspeexdsp, with its residual echo suppression), WebRTC's
// audio processing of Debian (libwebrtc-audio-processing, extended filter, delay-agnostic) and
// the crate aec3 (through aec3-probe beside this file), with settings of each, WebRTC's and
// Speex's side by side (Speex at the stream's rate or at 16 kHz), and the library's own
// canceller, which is the last of those made whole. Built and run by scripts/echo-candidates;
// not part of the library.
#include "echo/EchoScene.hpp"

#include "echo/EchoCancellerImpl.hpp"
#include "echo/SpeexPath.hpp"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

extern "C" {
struct Probe;
Probe* aec3_probe_create(int rate, int channels, int postFilter);
Probe* aec3_probe_create_tuned(int rate, int channels, int postFilter, int tuning);
int aec3_probe_render(Probe*, const float*, size_t);
int aec3_probe_capture(Probe*, const float*, float*, size_t);
void aec3_probe_stats(const Probe*, double*, int*);
void aec3_probe_destroy(Probe*);
}

using namespace echo_scene;

namespace {

struct Canceller {
    virtual ~Canceller() = default;
    virtual void render(const int16_t* far) = 0;
    virtual void capture(const int16_t* mic, int16_t* out) = 0;
    virtual std::string stats() { return ""; }
};

// Runs two cancellers one after the other: the second sees the first one's output.
struct Chain final : Canceller {
    std::unique_ptr<Canceller> first, second;
    std::vector<int16_t> between;
    Chain(std::unique_ptr<Canceller> a, std::unique_ptr<Canceller> b, int rate)
        : first(std::move(a)), second(std::move(b)), between(static_cast<size_t>(rate / 100)) {}
    void render(const int16_t* f) override {
        first->render(f);
        second->render(f);
    }
    void capture(const int16_t* mic, int16_t* out) override {
        first->capture(mic, between.data());
        second->capture(between.data(), out);
    }
    std::string stats() override { return second->stats(); }
};

struct Speex final : Canceller {
    int n;
    SpeexEchoState* echo;
    SpeexPreprocessState* pre;
    std::vector<int16_t> far;
    // suppress: the residual echo suppression (speexdsp applies its spectral gains, echo included,
    // only while its denoiser is on: without it the preprocessor leaves the linear output as it
    // is). 0 leaves the preprocessor out: the linear filter alone.
    Speex(int rate, int tailMs, int suppress = -40, int suppressActive = -15)
        : n(rate / 100), pre(nullptr), far(static_cast<size_t>(rate / 100)) {
        echo = speex_echo_state_init(n, rate * tailMs / 1000);
        int r = rate;
        speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &r);
        if (suppress == 0) return;
        pre = speex_preprocess_state_init(n, rate);
        int on = 1;
        speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
        speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
        speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &suppress);
        speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, &suppressActive);
    }
    ~Speex() override {
        if (pre) speex_preprocess_state_destroy(pre);
        speex_echo_state_destroy(echo);
    }
    void render(const int16_t* f) override { std::memcpy(far.data(), f, 2 * static_cast<size_t>(n)); }
    void capture(const int16_t* mic, int16_t* out) override {
        speex_echo_cancellation(echo, mic, far.data(), out);
        if (pre) speex_preprocess_run(pre, out);
    }
};

struct WebRtc final : Canceller {
    std::unique_ptr<webrtc::AudioProcessing> apm;
    webrtc::StreamConfig config;
    std::vector<float> in, out;
    int delayMs;
    // delayMs: the render-to-capture delay told to the module, which it uses when not
    // delay-agnostic.
    explicit WebRtc(int rate, webrtc::EchoCancellation::SuppressionLevel level = webrtc::EchoCancellation::kHighSuppression,
                    bool cancel = true, bool extended = true, bool agnostic = true, int delayMs = 0)
        : config(rate, 1), in(static_cast<size_t>(rate / 100)), out(static_cast<size_t>(rate / 100)), delayMs(delayMs) {
        webrtc::Config c;
        c.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(extended));
        c.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(agnostic));
        apm.reset(webrtc::AudioProcessing::Create(c));
        apm->high_pass_filter()->Enable(true);
        apm->echo_cancellation()->enable_drift_compensation(false);
        apm->echo_cancellation()->set_suppression_level(level);
        apm->echo_cancellation()->enable_metrics(true);
        apm->echo_cancellation()->enable_delay_logging(true);
        apm->echo_cancellation()->Enable(cancel);
    }
    void render(const int16_t* f) override {
        for (size_t i = 0; i < in.size(); ++i) in[i] = f[i] / 32768.0f;
        const float* src[] = {in.data()};
        float* dst[] = {out.data()};
        if (int e = apm->ProcessReverseStream(src, config, config, dst); e != 0)
            throw std::runtime_error("ProcessReverseStream " + std::to_string(e));
    }
    void capture(const int16_t* mic, int16_t* o) override {
        for (size_t i = 0; i < in.size(); ++i) in[i] = mic[i] / 32768.0f;
        const float* src[] = {in.data()};
        float* dst[] = {out.data()};
        apm->set_stream_delay_ms(delayMs);
        if (int e = apm->ProcessStream(src, config, config, dst); e != 0)
            throw std::runtime_error("ProcessStream " + std::to_string(e));
        for (size_t i = 0; i < out.size(); ++i) o[i] = toPcm(out[i] * 32768.0f);
    }
    std::string stats() override {
        webrtc::EchoCancellation::Metrics m;
        int median = 0, std_ = 0;
        float poor = 0;
        apm->echo_cancellation()->GetMetrics(&m);
        apm->echo_cancellation()->GetDelayMetrics(&median, &std_, &poor);
        return "own ERLE " + std::to_string(m.echo_return_loss_enhancement.instant) + " dB, delay " +
               std::to_string(median) + " ms";
    }
};

// WebRTC's and Speex's cancellers side by side, one of the two outputs per block: in single talk
// the quieter (both are only residual echo then), while the near end talks Speex's (its linear
// filter leaves the near end alone, WebRTC's suppressor does not). Single talk is where WebRTC
// took more than 25 dB out; the near end talks where, beyond that, Speex takes out at least 10 dB
// less than it does in single talk, once that has reached 20 dB. Both outputs and the microphone
// are brought to one lag first (48 kHz: WebRTC's output lags 382 samples, Speex's with its
// preprocessor 479, at 16 kHz through the library's SpeexPath 624); with `fade` a change of
// choice is cross-faded over the block. A prototype tuned on this one scene: the thresholds are
// not general (the library's canceller is the one made whole).
struct SideBySide final : Canceller {
    WebRtc webrtc;
    std::unique_ptr<Canceller> speex;
    size_t n;
    bool fade;
    std::vector<int16_t> outW, outS, lagW, lagS, lagMic;
    double speexErleDb = 0;
    bool choseSpeex = false;
    SideBySide(int rate, std::unique_ptr<Canceller> speexPath, size_t webrtcLag, size_t speexLag, bool fade)
        : webrtc(rate, webrtc::EchoCancellation::kModerateSuppression), speex(std::move(speexPath)),
          n(static_cast<size_t>(rate / 100)), fade(fade), outW(n), outS(n) {
        const size_t lag = std::max(webrtcLag, speexLag);
        lagW.assign(n + lag - webrtcLag, 0);
        lagS.assign(n + lag - speexLag, 0);
        lagMic.assign(n + lag, 0);
    }
    static const int16_t* push(std::vector<int16_t>& line, const int16_t* x, size_t n) {
        const size_t keep = line.size() - n;
        std::memmove(line.data(), line.data() + n, 2 * keep);
        std::memcpy(line.data() + keep, x, 2 * n);
        return line.data();
    }
    static double power(const int16_t* x, size_t n) {
        double s = 0;
        for (size_t i = 0; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
        return s / static_cast<double>(n) + 1.0;
    }
    void render(const int16_t* f) override {
        webrtc.render(f);
        speex->render(f);
    }
    void capture(const int16_t* mic, int16_t* out) override {
        webrtc.capture(mic, outW.data());
        speex->capture(mic, outS.data());
        const int16_t* w = push(lagW, outW.data(), n);
        const int16_t* s = push(lagS, outS.data(), n);
        const double pm = power(push(lagMic, mic, n), n), pw = power(w, n), ps = power(s, n);
        const bool singleTalk = pw < pm * std::pow(10.0, -2.5);
        const double speexDb = 10.0 * std::log10(pm / ps);
        if (singleTalk && pm > 1e3)  // fast up, slow down
            speexErleDb = speexDb > speexErleDb ? 0.9 * speexErleDb + 0.1 * speexDb : 0.99 * speexErleDb + 0.01 * speexDb;
        const bool nearTalks = !singleTalk && speexErleDb > 20.0 && speexDb < speexErleDb - 10.0;
        const bool useS = nearTalks || ps < pw;
        const int16_t* to = useS ? s : w;
        const int16_t* from = useS ? w : s;
        for (size_t i = 0; i < n; ++i) {
            const float a = fade && useS != choseSpeex ? static_cast<float>(i) / static_cast<float>(n) : 1.0f;
            out[i] = toPcm(a * to[i] + (1.0f - a) * from[i]);
        }
        choseSpeex = useS;
    }
};

// Speex's canceller at 16 kHz, the render and the microphone decimated and the output
// interpolated back: the library's SpeexPath.
struct SpeexLow final : Canceller {
    lx_echo::SpeexPath path;
    explicit SpeexLow(int rate) : path(rate) {}
    void render(const int16_t* f) override { path.render(f); }
    void capture(const int16_t* mic, int16_t* o) override { path.capture(mic, o); }
};

struct Aec3 final : Canceller {
    Probe* p;
    size_t n;
    float scale;
    std::vector<float> in, out;
    Aec3(int rate, bool postFilter, float scale, int tuning = -1)
        : p(tuning < 0 ? aec3_probe_create(rate, 1, postFilter) : aec3_probe_create_tuned(rate, 1, postFilter, tuning)), n(static_cast<size_t>(rate / 100)), scale(scale), in(n), out(n) {
        if (!p) throw std::runtime_error("aec3_probe_create");
    }
    ~Aec3() override { aec3_probe_destroy(p); }
    void render(const int16_t* f) override {
        for (size_t i = 0; i < n; ++i) in[i] = f[i] * scale;
        if (aec3_probe_render(p, in.data(), n) < 0) throw std::runtime_error("aec3 render");
    }
    void capture(const int16_t* mic, int16_t* o) override {
        for (size_t i = 0; i < n; ++i) in[i] = mic[i] * scale;
        if (aec3_probe_capture(p, in.data(), out.data(), n) < 0) throw std::runtime_error("aec3 capture");
        for (size_t i = 0; i < n; ++i) o[i] = toPcm(out[i] / scale);
    }
    std::string stats() override {
        double erle = 0;
        int delay = 0;
        aec3_probe_stats(p, &erle, &delay);
        return "own ERLE " + std::to_string(erle) + " dB, delay " + std::to_string(delay) + " ms";
    }
};

// The library's own canceller (src/echo), for the row beside its candidates.
struct Library final : Canceller {
    lx_echo::EchoCancellerImpl impl;
    size_t bytes;
    explicit Library(int rate) : impl(rate, 1), bytes(static_cast<size_t>(rate / 100) * 2) {}
    void render(const int16_t* f) override { impl.analyzeRender(reinterpret_cast<const uint8_t*>(f), bytes); }
    void capture(const int16_t* mic, int16_t* o) override {
        impl.processCaptureInto(reinterpret_cast<const uint8_t*>(mic), bytes, reinterpret_cast<uint8_t*>(o));
    }
};

// WebRTC's canceller beside Speex's at 16 kHz, the choice of SideBySide without the library's
// refinements.
std::unique_ptr<Canceller> sideBySideLow(int rate, bool fade) {
    auto speex = std::make_unique<SpeexLow>(rate);
    const size_t lag = speex->path.lag();
    return std::make_unique<SideBySide>(rate, std::move(speex), 382, lag, fade);
}

using Factory = std::function<std::unique_ptr<Canceller>(int rate)>;

struct Run {
    std::vector<float> out;
    double usPerBlock = 0;
    std::string stats;
};

Run run(const Factory& make, const Scene& s) {
    auto c = make(s.rate);
    const size_t n = static_cast<size_t>(s.rate / 100);
    std::vector<int16_t> far(n), mic(n), out(n);
    Run r;
    r.out.reserve(s.mic.size());
    double seconds = 0;
    for (size_t at = 0; at + n <= s.mic.size(); at += n) {
        for (size_t i = 0; i < n; ++i) far[i] = toPcm(s.far[at + i]), mic[i] = toPcm(s.mic[at + i]);
        const auto t0 = std::chrono::steady_clock::now();
        c->render(far.data());
        c->capture(mic.data(), out.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (int16_t v : out) r.out.push_back(v);
    }
    r.out.resize(s.mic.size(), 0.0f);
    r.usPerBlock = 1e6 * seconds / static_cast<double>(s.mic.size() / n);
    r.stats = c->stats();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int rate = std::getenv("ECHO_RATE") ? std::atoi(std::getenv("ECHO_RATE")) : 48000;
    std::vector<std::pair<std::string, Factory>> candidates = {
        {"speexdsp (tail 250 ms)", [](int r) { return std::make_unique<Speex>(r, 250); }},
        {"speexdsp (tail 500 ms)", [](int r) { return std::make_unique<Speex>(r, 500); }},
        {"speexdsp (tail 200 ms)", [](int r) { return std::make_unique<Speex>(r, 200); }},
        {"speexdsp (tail 250 ms, suppression -30/-10 dB)", [](int r) { return std::make_unique<Speex>(r, 250, -30, -10); }},
        {"speexdsp (tail 250 ms, linear filter alone)", [](int r) { return std::make_unique<Speex>(r, 250, 0); }},
        {"webrtc-audio-processing 0.3", [](int r) { return std::make_unique<WebRtc>(r); }},
        {"webrtc-audio-processing 0.3 (moderate suppression)",
         [](int r) { return std::make_unique<WebRtc>(r, webrtc::EchoCancellation::kModerateSuppression); }},
        {"webrtc-audio-processing 0.3 (canceller off: the band split and high-pass filter alone)",
         [](int r) { return std::make_unique<WebRtc>(r, webrtc::EchoCancellation::kModerateSuppression, false); }},
        {"webrtc-audio-processing 0.3 (low suppression)",
         [](int r) { return std::make_unique<WebRtc>(r, webrtc::EchoCancellation::kLowSuppression); }},
        {"webrtc-audio-processing 0.3 (low suppression, no extended filter)",
         [](int r) { return std::make_unique<WebRtc>(r, webrtc::EchoCancellation::kLowSuppression, true, false); }},
        {"webrtc-audio-processing 0.3 (low suppression, told the 60 ms delay instead of delay-agnostic)",
         [](int r) { return std::make_unique<WebRtc>(r, webrtc::EchoCancellation::kLowSuppression, true, true, false, 60); }},
        {"webrtc-audio-processing 0.3 (moderate, after speexdsp's linear filter, tail 250 ms)",
         [](int r) {
             return std::make_unique<Chain>(std::make_unique<Speex>(r, 250, 0),
                                            std::make_unique<WebRtc>(r, webrtc::EchoCancellation::kModerateSuppression), r);
         }},
        {"webrtc-audio-processing 0.3 (low, after speexdsp's linear filter, tail 250 ms)",
         [](int r) {
             return std::make_unique<Chain>(std::make_unique<Speex>(r, 250, 0),
                                            std::make_unique<WebRtc>(r, webrtc::EchoCancellation::kLowSuppression), r);
         }},
        {"webrtc-audio-processing 0.3 (moderate) and speexdsp (tail 250 ms) side by side, chosen per block",
         [](int r) { return std::make_unique<SideBySide>(r, std::make_unique<Speex>(r, 250), 382, 479, false); }},
        {"speexdsp at 16 kHz (resampled)", [](int r) { return std::make_unique<SpeexLow>(r); }},
        {"side by side, speexdsp at 16 kHz", [](int r) { return sideBySideLow(r, false); }},
        {"side by side, speexdsp at 16 kHz, cross-faded", [](int r) { return sideBySideLow(r, true); }},
        {"the library's canceller (src/echo)", [](int r) { return std::make_unique<Library>(r); }},
        {"aec3 0.4.0", [](int r) { return std::make_unique<Aec3>(r, true, 1.0f / 32768.0f); }},
        {"aec3 0.4.0 (no post filter)", [](int r) { return std::make_unique<Aec3>(r, false, 1.0f / 32768.0f); }},
        {"aec3 0.4.0 (80-block filters)", [](int r) { return std::make_unique<Aec3>(r, true, 1.0f / 32768.0f, 1); }},
        {"aec3 0.4.0 (80-block filters, easier near-end detection)",
         [](int r) { return std::make_unique<Aec3>(r, true, 1.0f / 32768.0f, 5); }},
        {"aec3 0.4.0 (80-block filters, linear stable path, easier near-end detection)",
         [](int r) { return std::make_unique<Aec3>(r, true, 1.0f / 32768.0f, 7); }},
    };
    const std::string only = argc > 1 ? argv[1] : "";

    // Single talk, the path changing from 60 to 120 ms at 8 s.
    const Scene change = makeScene(rate, 14.0, 60.0, 8.0, 120.0, -1);
    // Single talk for 5 s, then double talk.
    const Scene dt = makeScene(rate, 13.0, 60.0, -1, 0, 5.0);
    // The same near end with no echo at all (the far end still plays): what the canceller does to
    // a near end it has no reason to touch.
    Scene quiet = dt;
    for (size_t i = 0; i < quiet.mic.size(); ++i) quiet.mic[i] -= quiet.echo[i];
    const size_t R = static_cast<size_t>(rate);
    for (const auto& [name, make] : candidates) {
        if (!only.empty() && name.find(only) == std::string::npos) continue;
        const Run a = run(make, change);
        const double conv = convergenceSeconds(change.echo, change.mic, a.out, 0, 8 * R, rate, 30.0);
        const double erle = erleDb(change.mic, a.out, 5 * R, 8 * R);
        const double reconv = convergenceSeconds(change.echo, change.mic, a.out, 8 * R, 14 * R, rate, 30.0);
        const double erle2 = erleDb(change.mic, a.out, 11 * R, 14 * R);
        const Run b = run(make, dt);
        const auto [corr, lag] = alignedCorrelation(dt.nearEnd, b.out, 6 * R, 13 * R, 1440);
        const double corrMic = correlation(dt.nearEnd, dt.mic, 6 * R, 13 * R);
        const double corrQuiet = alignedCorrelation(quiet.nearEnd, run(make, quiet).out, 6 * R, 13 * R, 1440).first;
        if (std::getenv("ECHO_CURVE")) {
            std::printf("  ERLE per 250 ms:");
            for (size_t w = 0; w + R / 4 <= change.mic.size(); w += R / 4)
                std::printf(" %.0f", erleDb(change.mic, a.out, w, w + R / 4));
            std::printf("\n");
        }
        const double dtErle = erleDb(dt.mic, b.out, 2 * R, 5 * R);
        std::printf("%s\n  single talk 60 ms: ERLE %.1f dB (5-8 s), converged (every 250 ms >= 30 dB) after %.2f s\n"
                    "  path 60 -> 120 ms at 8 s: ERLE %.1f dB (11-14 s), re-converged after %.2f s\n"
                    "  double talk: correlation %.3f against the near end alone at lag %d (microphone itself %.3f; "
                    "no echo at all %.3f); ERLE before it %.1f dB\n  cost %.1f us per 10 ms (%.2f %% of a core); %s\n",
                    name.c_str(), erle, conv, erle2, reconv, corr, lag, corrMic, corrQuiet, dtErle, a.usPerBlock, a.usPerBlock / 100.0,
                    a.stats.c_str());
        std::printf("  delay sweep (ERLE 5-8 s / convergence):");
        for (double d : {0.0, 30.0, 60.0, 120.0, 250.0, 400.0, 600.0}) {
            const Scene s = makeScene(rate, 8.0, d, -1, 0, -1);
            const Run c = run(make, s);
            std::printf(" %g ms %.1f dB/%.2f s;", d, erleDb(s.mic, c.out, 5 * R, 8 * R),
                        convergenceSeconds(s.echo, s.mic, c.out, 0, 8 * R, rate, 30.0));
        }
        std::printf("\n");
        std::fflush(stdout);
    }
}
