// Encode and decode cost per 20 ms frame, 48 kHz stereo, 64 kbit/s, VOIP: libopus called
// directly, and through the managers (no JNI). The JMH benchmark OpusBenchmark measures the
// same frames through JNI and with Concentus.
#include "opus/OpusDecoderManagerImpl.hpp"
#include "opus/OpusEncoderManagerImpl.hpp"

#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace {

// kFrame counts samples per channel: 960 at 48 kHz is 20 ms. With two channels of 16-bit samples
// that makes kFrameBytes 960 * 2 * 2 = 3840.
constexpr int kRate = 48000, kChannels = 2, kFrame = 960, kBitrate = 64000, kMaxPacket = 1500;
constexpr size_t kFrameBytes = kFrame * kChannels * 2;

// The speech of the JMH benchmark: espeak-ng's voice resampled by sox.
const std::vector<uint8_t>& speech() {
    // The pipeline runs once per process, on the first call; later calls share the same bytes, so
    // pointers into them stay valid.
    static const std::vector<uint8_t> pcm = [] {
        FILE* p = popen("espeak-ng --stdout 'The quick brown fox jumps over the lazy dog.' | "
                        "sox -t wav - -t raw -r 48000 -c 2 -b 16 -e signed-integer -L -",
                        "r");
        if (!p) throw std::runtime_error("cannot run espeak-ng | sox");
        std::vector<uint8_t> bytes;
        uint8_t chunk[65536];
        for (size_t n; (n = fread(chunk, 1, sizeof chunk, p)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
        // The shell reports the status of the last command, sox, so a failing espeak-ng shows up
        // as too little audio instead: less than 50 frames, or 1 s, is refused. pclose stands
        // first so that the pipe is closed in either case.
        if (pclose(p) != 0 || bytes.size() < 50 * kFrameBytes) throw std::runtime_error("espeak-ng | sox failed");
        // Drops the partial frame at the end: 200000 bytes become 52 frames, 199680 bytes.
        bytes.resize(bytes.size() / kFrameBytes * kFrameBytes);
        return bytes;
    }();
    return pcm;
}

size_t frameCount() { return speech().size() / kFrameBytes; }

// The index must stay below frameCount(), as nothing is checked here. The cast reads sox's
// little-endian samples in the host's byte order.
const int16_t* frame(size_t i) { return reinterpret_cast<const int16_t*>(speech().data() + i * kFrameBytes); }

// Owns the encoder state, so that it is also freed when packets() throws halfway.
struct Encoder {
    OpusEncoder* e;
    Encoder() {
        int error = 0;
        e = opus_encoder_create(kRate, kChannels, OPUS_APPLICATION_VOIP, &error);
        if (error != OPUS_OK || opus_encoder_ctl(e, OPUS_SET_BITRATE(kBitrate)) != OPUS_OK)
            throw std::runtime_error("opus_encoder_create");
    }
    ~Encoder() { opus_encoder_destroy(e); }
};

// libopus's packets of every frame, for the decode benchmarks.
const std::vector<std::vector<uint8_t>>& packets() {
    // One encoder takes the frames in order and carries its state from each to the next, so the
    // packets form one stream and are meant to be decoded in that order.
    static const auto all = [] {
        Encoder enc;
        std::vector<std::vector<uint8_t>> out;
        uint8_t buf[kMaxPacket];
        for (size_t i = 0; i < frameCount(); ++i) {
            const int n = opus_encode(enc.e, frame(i), kFrame, buf, kMaxPacket);
            // A negative result is a libopus error code; a positive one is the packet's length,
            // which is all that is copied out of the reused buffer.
            if (n <= 0) throw std::runtime_error("opus_encode");
            out.emplace_back(buf, buf + n);
        }
        return out;
    }();
    return all;
}

void BM_LibopusEncode(benchmark::State& state) {
    Encoder enc;
    std::vector<uint8_t> out(kMaxPacket);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(opus_encode(enc.e, frame(i), kFrame, out.data(), kMaxPacket));
        // After the last frame the speech starts over with the encoder's state kept, as if the
        // sentence were repeated.
        i = (i + 1) % frameCount();
    }
    opus_int32 complexity = 0;
    // The encoder runs at libopus's default complexity, which strongly affects the cost, so the
    // value is reported beside the time.
    opus_encoder_ctl(enc.e, OPUS_GET_COMPLEXITY(&complexity));
    state.counters["complexity"] = complexity;
}
BENCHMARK(BM_LibopusEncode)->Unit(benchmark::kMicrosecond);

void BM_LibopusDecode(benchmark::State& state) {
    int error = 0;
    OpusDecoder* dec = opus_decoder_create(kRate, kChannels, &error);
    std::vector<opus_int16> out(kFrame * kChannels);
    // Fetched before the timed loop, so that encoding the packets is not counted as decoding.
    const auto& all = packets();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            opus_decode(dec, all[i].data(), static_cast<opus_int32>(all[i].size()), out.data(), kFrame, 0));
        i = (i + 1) % all.size();
    }
    opus_decoder_destroy(dec);
}
BENCHMARK(BM_LibopusDecode)->Unit(benchmark::kMicrosecond);

// The managers take their input as a byte vector, as the JNI layer hands it over.
void BM_ManagerEncode(benchmark::State& state) {
    std::vector<uint8_t> out(kMaxPacket);
    // The manager is handed the vector's memory, so the vector is declared first and outlives it.
    lx_opus::OpusEncoderManagerImpl enc({out.data(), out.size()});
    enc.start(kRate, kChannels, lx_opus::OpusApplication::VOIP);
    enc.setEncoderBitrate(kBitrate);
    const auto& pcm = speech();
    size_t i = 0;
    for (auto _ : state) {
        // The offset is in bytes, the frame size in samples per channel: frame 2 starts at byte
        // 7680.
        benchmark::DoNotOptimize(enc.encode(pcm, static_cast<int32_t>(i * kFrameBytes), kMaxPacket, kFrame));
        i = (i + 1) % frameCount();
    }
}
BENCHMARK(BM_ManagerEncode)->Unit(benchmark::kMicrosecond);

void BM_ManagerDecode(benchmark::State& state) {
    std::vector<uint8_t> out(kFrameBytes);
    lx_opus::OpusDecoderManagerImpl dec({out.data(), out.size()});
    dec.start(kRate, kChannels);
    const auto& all = packets();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(dec.decode(all[i], kFrame));
        i = (i + 1) % all.size();
    }
}
BENCHMARK(BM_ManagerDecode)->Unit(benchmark::kMicrosecond);

}  // namespace
