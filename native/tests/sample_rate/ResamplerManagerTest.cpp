// Converter ownership. These tests prove their point under AddressSanitizer (scripts/test runs
// them there with leak detection): a converter that is never released shows as a leak, one
// released twice as a double free.
#include "sample_rate/ResamplerManager.hpp"

#include <gtest/gtest.h>
#include <samplerate.h>

#include <stdexcept>

using lx_sample_rate::ResamplerManager;

namespace {

std::vector<uint8_t> silence(size_t frames, int channels) { return std::vector<uint8_t>(frames * channels * 2); }

TEST(ResamplerManager, ReleasesTheConverterWhenDestroyIsNeverCalled) {
    for (int type : {SRC_SINC_BEST_QUALITY, SRC_SINC_FASTEST, SRC_LINEAR}) {
        auto r = ResamplerManager::create(type, 48000, 16000, 16, 2);
        EXPECT_EQ(r->process(silence(480, 2)).size() % 4, 0u);
    }
}

TEST(ResamplerManager, DestroyReleasesOnceAndProcessAfterItThrows) {
    auto r = ResamplerManager::create(SRC_SINC_MEDIUM_QUALITY, 44100, 48000, 16, 1);
    r->process(silence(441, 1));
    r->destroy();
    r->destroy();
    EXPECT_THROW(r->process(silence(441, 1)), std::logic_error);
    EXPECT_THROW(r->process({}), std::logic_error);
    r.reset();  // the destructor must not release the converter again
}

TEST(ResamplerManager, RefusedConverterIsNotReleased) {
    auto r = ResamplerManager::create(99, 48000, 16000, 16, 1);
    EXPECT_THROW(r->process(silence(480, 1)), std::runtime_error);
    r->destroy();
}

}  // namespace
