// The C functions of our Rust crate over nnnoiseless.
#include "signals.hpp"

#include <renamenoise.h>

using namespace noise_test;

// 480 samples at 48 kHz last 10 ms. The other tests size their buffers with kFrameSamples, so they
// rely on this equality.
TEST(ReNameNoise, ReportsTenMillisecondFramesAt48kHz) { EXPECT_EQ(renamenoise_get_frame_size(), kFrameSamples); }

TEST(ReNameNoise, OnlyTheBuiltInModelIsOffered) {
    // Only a non-null address is needed here; a null model is what the other tests pass to get the
    // built-in one.
    alignas(8) unsigned char notAModel[64] = {};
    EXPECT_EQ(renamenoise_create(reinterpret_cast<ReNameNoiseModel*>(notAModel)), nullptr);
    renamenoise_destroy(nullptr);  // ignored
}

TEST(ReNameNoise, NullArgumentsAreRefusedWithoutTouchingTheOutput) {
    ReNameNoiseDenoiseState* st = renamenoise_create(nullptr);
    ASSERT_NE(st, nullptr);
    // The output is filled with 7 so that a write of silence or of processed samples would show in
    // the final comparison.
    std::vector<float> in(kFrameSamples, 1000.0f), out(kFrameSamples, 7.0f);
    EXPECT_EQ(renamenoise_process_frame(nullptr, out.data(), in.data()), 0.0f);
    EXPECT_EQ(renamenoise_process_frame(st, out.data(), nullptr), 0.0f);
    EXPECT_EQ(renamenoise_process_frame(st, nullptr, in.data()), 0.0f);
    EXPECT_EQ(out, std::vector<float>(kFrameSamples, 7.0f));
    renamenoise_destroy(st);
}

// In-place processing (out == in) must give exactly what separate buffers give: the crate has
// to read the whole input before it writes any output.
TEST(ReNameNoise, InPlaceProcessingMatchesSeparateBuffers) {
    ReNameNoiseDenoiseState* separate = renamenoise_create(nullptr);
    ReNameNoiseDenoiseState* inPlace = renamenoise_create(nullptr);
    ASSERT_TRUE(separate && inPlace);
    const auto noise = whiteNoise(20 * kFrameSamples, 3000.0, 7);
    bool anyChange = false;
    for (int f = 0; f < 20; ++f) {
        // The two outputs start out different, -1 here and the input in buf, so a sample left
        // unwritten cannot pass as a match.
        std::vector<float> in(kFrameSamples), out(kFrameSamples, -1.0f);
        for (int i = 0; i < kFrameSamples; ++i)
            in[i] = static_cast<float>(noise[f * kFrameSamples + i] + 6000.0 * std::sin(0.05 * (f * kFrameSamples + i)));
        std::vector<float> buf = in;
        // Each state takes all 20 frames in the same order, because the suppressor carries history
        // from one frame to the next.
        const float p1 = renamenoise_process_frame(separate, out.data(), in.data());
        const float p2 = renamenoise_process_frame(inPlace, buf.data(), buf.data());
        ASSERT_EQ(p1, p2) << "frame " << f;
        ASSERT_EQ(out, buf) << "frame " << f;
        EXPECT_GE(p1, 0.0f);
        EXPECT_LE(p1, 1.0f);
        anyChange |= out != in;
    }
    // A suppressor that merely copied its input would pass the equality checks above.
    EXPECT_TRUE(anyChange) << "the suppressor never changed a frame";
    renamenoise_destroy(separate);
    renamenoise_destroy(inPlace);
}
