// The voice pipeline of one 10 ms block, with the libraries called directly from C++: denoise
// (48 kHz mono), resample to 16 kHz, Opus encode and decode (10 ms packets, 24 kbit/s, VOIP),
// resample back to 48 kHz. PipelineBenchmark.java does the same through JNI on the same speech.
// "core_percent" is the share of one core that the pipeline takes: 100 x time per block / 10 ms.
#include <benchmark/benchmark.h>
#include <opus/opus.h>
#include <renamenoise.h>
#include <samplerate.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

constexpr int kRate = 48000, kWireRate = 16000, kBitrate = 24000;
constexpr int kBlock = kRate / 100;          // 480 samples in
constexpr int kPacket = kWireRate / 100;     // 160 samples per Opus packet
constexpr int kMaxPacket = 1500;

// The speech of PipelineBenchmark.java: espeak-ng's voice as 48 kHz mono.
std::vector<int16_t> speech() {
    FILE* p = popen("espeak-ng --stdout 'The quick brown fox jumps over the lazy dog.' | "
                    "sox -t wav - -t raw -r 48000 -c 1 -b 16 -e signed-integer -L -",
                    "r");
    if (!p) throw std::runtime_error("cannot run espeak-ng | sox");
    std::vector<int16_t> pcm;
    int16_t chunk[8192];
    for (size_t n; (n = fread(chunk, sizeof chunk[0], 8192, p)) > 0;) pcm.insert(pcm.end(), chunk, chunk + n);
    if (pclose(p) != 0 || pcm.size() < 50 * kBlock) throw std::runtime_error("espeak-ng | sox failed");
    pcm.resize(pcm.size() / kBlock * kBlock);
    return pcm;
}

// One converter with its buffers, as a C++ user would keep it.
struct Converter {
    SRC_STATE* state;
    double ratio;
    std::vector<float> in, out;
    Converter(double from, double to, size_t maxIn)
        : ratio(to / from), in(maxIn), out(static_cast<size_t>(std::ceil(maxIn * to / from)) + 1) {
        int error = 0;
        state = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error);
        if (!state) throw std::runtime_error(src_strerror(error));
    }
    ~Converter() { src_delete(state); }
    // Converts n samples, writes the result to `to` and returns its length.
    long process(const int16_t* from, long n, int16_t* to) {
        src_short_to_float_array(from, in.data(), static_cast<int>(n));
        SRC_DATA d{};
        d.data_in = in.data();
        d.data_out = out.data();
        d.input_frames = n;
        d.output_frames = static_cast<long>(std::ceil(ratio * static_cast<double>(n)));
        d.src_ratio = ratio;
        if (src_process(state, &d) != 0) throw std::runtime_error("src_process");
        src_float_to_short_array(out.data(), to, static_cast<int>(d.output_frames_gen));
        return d.output_frames_gen;
    }
};

void BM_VoicePipelineDirect(benchmark::State& state) {
    const std::vector<int16_t> pcm = speech();
    const size_t blocks = pcm.size() / kBlock;

    ReNameNoiseDenoiseState* denoise = renamenoise_create(nullptr);
    Converter down(kRate, kWireRate, kBlock), up(kWireRate, kRate, kPacket);
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(kWireRate, 1, OPUS_APPLICATION_VOIP, &error);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(kBitrate));
    OpusDecoder* dec = opus_decoder_create(kWireRate, 1, &error);

    std::vector<float> frame(kBlock);
    std::vector<int16_t> denoised(kBlock), wire(4 * kPacket), decoded(kPacket), back(4 * kBlock);
    std::vector<uint8_t> packet(kMaxPacket);
    long have = 0;  // samples waiting in `wire` for a whole packet
    size_t i = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const int16_t* block = pcm.data() + i * kBlock;
        for (int s = 0; s < kBlock; ++s) frame[s] = block[s];
        renamenoise_process_frame(denoise, frame.data(), frame.data());
        for (int s = 0; s < kBlock; ++s) denoised[s] = static_cast<int16_t>(std::clamp(frame[s], -32768.0f, 32767.0f));
        have += down.process(denoised.data(), kBlock, wire.data() + have);
        while (have >= kPacket) {
            const int n = opus_encode(enc, wire.data(), kPacket, packet.data(), kMaxPacket);
            const int got = opus_decode(dec, packet.data(), n, decoded.data(), kPacket, 0);
            benchmark::DoNotOptimize(up.process(decoded.data(), got, back.data()));
            std::memmove(wire.data(), wire.data() + kPacket, static_cast<size_t>(have - kPacket) * 2);
            have -= kPacket;
        }
        i = (i + 1) % blocks;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.counters["core_percent"] = 100.0 * elapsed.count() / (static_cast<double>(state.iterations()) * 0.010);
    opus_decoder_destroy(dec);
    opus_encoder_destroy(enc);
    renamenoise_destroy(denoise);
}
BENCHMARK(BM_VoicePipelineDirect)->Unit(benchmark::kMicrosecond);

}  // namespace
