// 10 ms stereo chunks through libsamplerate called directly (preallocated buffers, as a C++ user
// would), and through ResamplerManager::process (its per-call buffers and result), for every
// converter type. The JMH benchmark ResamplerBenchmark runs the same chunks through JNI.
#include "sample_rate/ResamplerManager.hpp"

#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace {

constexpr int kChannels = 2;  // stereo, as a call's capture usually is
// Each row is a source rate and a target rate, picked by the second benchmark argument. The ratios
// are 1/3 and about 1.088, so one case shrinks the chunk and the other grows it.
constexpr double kConversions[][2] = {{48000, 16000}, {44100, 48000}};

// 10 ms of a 1 kHz tone at half scale.
std::vector<short> toneChunk(double rate) {
    // 48000 Hz gives 480 frames, so 960 interleaved shorts; 44100 Hz gives 441 frames, so 882. Ten
    // whole periods fit in either, so the same chunk fed again and again joins up without a jump.
    std::vector<short> s(static_cast<size_t>(rate / 100) * kChannels);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<short>(std::lround(16383 * std::sin(2 * std::numbers::pi * 1000 * (i / kChannels) / rate)));
    return s;
}

void label(benchmark::State& state, int type, const double* conv) {
    state.SetLabel(std::string(src_get_name(type)) + " " + std::to_string(static_cast<int>(conv[0])) + "->" +
                   std::to_string(static_cast<int>(conv[1])));
    state.SetItemsProcessed(state.iterations());  // items = chunks
}

void BM_LibsamplerateDirect(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    const double* conv = kConversions[state.range(1)];
    const double ratio = conv[1] / conv[0];
    const std::vector<short> chunk = toneChunk(conv[0]);
    const long inFrames = static_cast<long>(chunk.size() / kChannels);
    // Rounded up so that a fractional result still has room: 480 frames at 1/3 need 160, and 441
    // frames at 48000/44100 need 480.
    const long outFrames = static_cast<long>(std::ceil(ratio * static_cast<double>(inFrames)));
    std::vector<float> in(chunk.size()), out(static_cast<size_t>(outFrames) * kChannels);
    std::vector<short> result(out.size());
    int error = 0;
    SRC_STATE* src = src_new(type, kChannels, &error);
    if (!src) {
        state.SkipWithError(src_strerror(error));
        return;
    }
    // One converter state serves the whole loop, so its filter history carries over from chunk to
    // chunk as in a live stream.
    for (auto _ : state) {
        src_short_to_float_array(chunk.data(), in.data(), static_cast<int>(in.size()));
        // Zeroing leaves end_of_input at 0, which tells the converter that more chunks follow.
        SRC_DATA d{};
        d.data_in = in.data();
        d.data_out = out.data();
        d.input_frames = inFrames;
        d.output_frames = outFrames;
        d.src_ratio = ratio;
        if (src_process(src, &d) != 0) state.SkipWithError("src_process failed");
        // The converter may produce fewer frames than offered room for, so only the generated ones
        // are converted. The count is in frames, hence the factor for the channels.
        src_float_to_short_array(out.data(), result.data(), static_cast<int>(d.output_frames_gen * kChannels));
        benchmark::DoNotOptimize(result.data());
    }
    src_delete(src);
    label(state, type, conv);
}

void BM_ResamplerManager(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    const double* conv = kConversions[state.range(1)];
    const std::vector<short> samples = toneChunk(conv[0]);
    // Two bytes per sample: 960 shorts become 1920 bytes.
    std::vector<uint8_t> chunk(samples.size() * 2);
    std::memcpy(chunk.data(), samples.data(), chunk.size());
    auto r = lx_sample_rate::ResamplerManager::create(type, conv[0], conv[1], 16, kChannels);
    for (auto _ : state) benchmark::DoNotOptimize(r->process(chunk));
    r->destroy();
    label(state, type, conv);
}

void allCases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"type", "conv"});
    // Here conv is a row index into kConversions, not a rate.
    for (int conv = 0; conv < 2; ++conv)
        for (int type = SRC_SINC_BEST_QUALITY; type <= SRC_LINEAR; ++type) b->Args({type, conv});
}

BENCHMARK(BM_LibsamplerateDirect)->Apply(allCases);
BENCHMARK(BM_ResamplerManager)->Apply(allCases);

}  // namespace
