// The codecs against garbage: a million hostile packets into the decoder, random audio and
// random sizes into the encoder. Nothing may crash, trip a sanitizer or write outside the
// output view, and every result is a length or one of libopus's error numbers.
#include "guarded_view.hpp"
#include "opus/OpusDecoderManagerImpl.hpp"
#include "opus/OpusEncoderManagerImpl.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <numbers>
#include <random>

namespace {

using namespace lx_opus;
using Clock = std::chrono::steady_clock;

// Bounds each campaign on a slow (sanitizer) build; the plain build finishes by count.
constexpr auto kTimeLimit = std::chrono::seconds(90);

bool isOpusError(int32_t r) { return r <= OPUS_OK && r >= OPUS_ALLOC_FAIL; }

std::vector<uint8_t> speechLike(int frames, int channels, std::mt19937& rng) {
    // Harmonics with a wandering pitch and noise: gives the encoder real work in every mode.
    std::normal_distribution<double> noise(0, 1500);
    std::vector<uint8_t> bytes(static_cast<size_t>(frames) * channels * 2);
    double phase = 0;
    for (int i = 0; i < frames; ++i) {
        phase += 2 * std::numbers::pi * (120 + 40 * std::sin(i / 4000.0)) / 48000;
        for (int c = 0; c < channels; ++c) {
            double v = noise(rng);
            for (int h = 1; h <= 8; ++h) v += 3000.0 / h * std::sin(h * phase);
            const auto s = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
            const size_t at = (static_cast<size_t>(i) * channels + c) * 2;
            bytes[at] = static_cast<uint8_t>(s & 0xff);
            bytes[at + 1] = static_cast<uint8_t>((s >> 8) & 0xff);
        }
    }
    return bytes;
}

TEST(OpusGarbage, DecoderSurvivesAMillionRandomTruncatedAndBitFlippedPackets) {
    constexpr long kPackets = 1'000'000;
    constexpr int kMaxFrame = 5760;  // 120 ms at 48 kHz
    std::mt19937 rng(20261223);
    auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };

    // Real packets of every application, bandwidth and frame length, as seeds to mutate.
    std::vector<std::vector<uint8_t>> seeds;
    const auto pcm = speechLike(48000, 2, rng);
    std::vector<uint8_t> encoded(1500);
    OpusEncoderManagerImpl encoder({encoded.data(), encoded.size()});
    for (auto application : {OpusApplication::VOIP, OpusApplication::AUDIO, OpusApplication::RESTRICTED_LOWDELAY}) {
        ASSERT_EQ(encoder.start(48000, 2, application), "");
        for (int bitrate : {6000, 24000, 64000, 256000}) {
            ASSERT_EQ(encoder.setEncoderBitrate(bitrate), "");
            for (int frame : {120, 240, 480, 960, 1920, 2880}) {
                const int32_t n = encoder.encode(pcm, 0, 1500, frame);
                ASSERT_GT(n, 0) << "seed packet, frame " << frame;
                seeds.emplace_back(encoded.begin(), encoded.begin() + n);
            }
        }
    }

    // Decoders of several rates and layouts, each writing into a guarded view.
    struct Target {
        int rate, channels;
        GuardedView out;
        std::unique_ptr<OpusDecoderManagerImpl> decoder;
    };
    std::vector<Target> targets;
    for (auto [rate, channels] : {std::pair{48000, 2}, {48000, 1}, {16000, 1}, {8000, 2}}) {
        targets.push_back({rate, channels, GuardedView(static_cast<size_t>(kMaxFrame) * channels * 2, rate == 8000), {}});
    }
    for (auto& t : targets) {
        t.decoder = std::make_unique<OpusDecoderManagerImpl>(t.out.view());
        ASSERT_EQ(t.decoder->start(t.rate, t.channels), "");
    }

    const auto deadline = Clock::now() + kTimeLimit;
    long done = 0, decodedBytes = 0, errors = 0;
    std::vector<uint8_t> packet;
    for (; done < kPackets && (done % 4096 != 0 || Clock::now() < deadline); ++done) {
        const auto& seed = seeds[below(seeds.size())];
        switch (done % 5) {
            case 0:  // random bytes of a random length, lost packets (empty) included
                packet.resize(below(1276));
                for (auto& b : packet) b = static_cast<uint8_t>(rng());
                break;
            case 1:  // a real packet cut short
                packet.assign(seed.begin(), seed.begin() + static_cast<long>(below(seed.size()) + 1));
                break;
            case 2:  // a real packet with bits flipped, the table of contents included
                packet = seed;
                for (int k = 1 + static_cast<int>(below(8)); k > 0; --k) packet[below(packet.size())] ^= uint8_t(1u << below(8));
                break;
            case 3:  // a real table of contents over random payload, of any length
                packet.resize(1 + below(1275));
                for (auto& b : packet) b = static_cast<uint8_t>(rng());
                packet[0] = seed[0];
                break;
            case 4:  // two real packets glued together, or one with a tail of junk
            {
                packet = seed;
                const auto& other = seeds[below(seeds.size())];
                packet.insert(packet.end(), other.begin(), other.end());
                packet.resize(std::min<size_t>(packet.size(), 1 + below(2 * 1275)));
                break;
            }
        }
        Target& t = targets[done % targets.size()];
        const int32_t frame = static_cast<int32_t>(below(2) ? kMaxFrame : 1 + below(kMaxFrame));
        const int32_t r = t.decoder->decode(packet, frame);
        if (r >= 0) {
            ASSERT_EQ(r % (2 * t.channels), 0) << "packet " << done;
            ASSERT_LE(r, frame * 2 * t.channels) << "packet " << done;
            decodedBytes += r;
        } else {
            ASSERT_TRUE(isOpusError(r)) << "packet " << done << ": " << r;
            ++errors;
        }
        if (done % 1024 == 0) {
            ASSERT_TRUE(t.out.guardsIntact()) << "packet " << done;
        }
    }
    for (auto& t : targets) EXPECT_TRUE(t.out.guardsIntact());
    std::cout << done << " packets: " << errors << " refused, " << decodedBytes << " bytes decoded\n";
    EXPECT_GT(errors, 0);
    EXPECT_GT(decodedBytes, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_EQ(done, kPackets) << "the campaign ran out of time";
#endif
    // Still a working decoder: a real packet decodes in full.
    EXPECT_EQ(targets[0].decoder->decode(seeds.front(), kMaxFrame), 120 * 2 * 2);
}

TEST(OpusGarbage, EncoderTakesRandomAudioAndRandomSizes) {
    constexpr int kCalls = 20'000;
    std::mt19937 rng(1223);
    auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    const int32_t sizes[] = {-1, 0, 1, 119, 120, 240, 480, 960, 1920, 2880, 5760, 5761, 11520, 1 << 30};

    for (int channels : {1, 2}) {
        GuardedView out(1275, channels == 2);  // one maximal packet; stereo writes at an odd address
        OpusEncoderManagerImpl encoder(out.view());
        ASSERT_EQ(encoder.start(48000, channels, OpusApplication::AUDIO), "");
        const auto deadline = Clock::now() + kTimeLimit / 2;
        int packets = 0;
        for (int i = 0; i < kCalls && Clock::now() < deadline; ++i) {
            if (i % 97 == 0) {
                const auto status = encoder.setEncoderBitrate(static_cast<int32_t>(below(600000)) - 1000);
                ASSERT_TRUE(status.empty() || isOpusError(std::stoi(status))) << status;
            }
            std::vector<uint8_t> pcm(below(2) ? below(64) : below(6000 * 4));
            for (auto& b : pcm) b = static_cast<uint8_t>(rng());  // full-scale noise, clicks, anything
            const int32_t frame = below(3) ? sizes[below(std::size(sizes))] : static_cast<int32_t>(below(6000));
            const auto offset = static_cast<int32_t>(below(4) == 0 ? below(pcm.size() + 2) : below(2));
            const auto maxPacket = below(4) == 0 ? static_cast<int32_t>(below(1400)) - 50 : 1275;
            const int32_t r = encoder.encode(pcm, offset, maxPacket, frame);
            if (r > 0) {
                ASSERT_LE(r, std::max(maxPacket, 0)) << "call " << i;
                ++packets;
            } else {
                ASSERT_TRUE(isOpusError(r) && r != OPUS_OK) << "call " << i << ": " << r;
            }
            if (i % 256 == 0) {
                ASSERT_TRUE(out.guardsIntact()) << "call " << i;
            }
        }
        EXPECT_TRUE(out.guardsIntact());
        EXPECT_GT(packets, 0) << channels << " channel(s)";
    }
}

// libopus declares its buffers non-null: an empty input or a zero-capacity view is refused
// before it gets there (UndefinedBehaviorSanitizer reports the null otherwise).
TEST(OpusGarbage, EmptyInputsAndEmptyViewsNeverReachLibopus) {
    OpusEncoderManagerImpl noRoom({nullptr, 0});
    ASSERT_EQ(noRoom.start(48000, 1, OpusApplication::VOIP), "");
    EXPECT_EQ(noRoom.encode(std::vector<uint8_t>(1920), 0, 0, 960), OPUS_BAD_ARG);
    EXPECT_EQ(noRoom.encode(std::vector<uint8_t>(1920), 0, -5, 960), OPUS_BAD_ARG);

    std::vector<uint8_t> packet(1500);
    OpusEncoderManagerImpl encoder({packet.data(), packet.size()});
    ASSERT_EQ(encoder.start(48000, 1, OpusApplication::VOIP), "");
    EXPECT_EQ(encoder.encode({}, 0, 1500, 0), OPUS_BAD_ARG);

    OpusDecoderManagerImpl nowhere({nullptr, 0});
    ASSERT_EQ(nowhere.start(48000, 1), "");
    EXPECT_EQ(nowhere.decode({}, 0), OPUS_BAD_ARG);
    EXPECT_EQ(nowhere.decode({0xFC, 1, 2}, 0), OPUS_BAD_ARG);
    EXPECT_EQ(nowhere.decode({}, 960), OPUS_BUFFER_TOO_SMALL);
}

}  // namespace
