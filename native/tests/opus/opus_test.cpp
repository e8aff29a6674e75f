/*
 * Drives the Opus encoder and decoder wrappers with synthetic 16-bit PCM and checks their results,
 * their error codes and the memory around their output. An instance gets its output view when
 * constructed and needs a successful start() before it can code anything. Encoded bytes land in
 * that view and the next call overwrites them, so the tests copy a packet out before they decode
 * it through a second instance. Coding calls return a length or a negative libopus error, while
 * start() and the setters return an empty string or the error number as text.
 */
#include "opus/OpusDecoderManagerImpl.hpp"
#include "opus/OpusEncoderManagerImpl.hpp"
#include "guarded_view.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>

// Codecs that are started twice, or dropped without destroy(), are released by the instance:
// the sanitizer build runs these tests under LeakSanitizer, which fails on a leaked codec.

namespace {

using namespace lx_opus;

constexpr int kRate = 48000;
constexpr int kFrame = 960;  // 20 ms
// 960 frames of 2 channels with 2 bytes each make 3840 bytes.
constexpr int kStereoFrameBytes = kFrame * 2 * 2;

// Little-endian 16-bit stereo: 440 Hz left, 660 Hz right, starting `lead` bytes into the array.
std::vector<uint8_t> tone(int frames, int channels = 2, size_t lead = 0, int firstFrame = 0) {
    // The lead bytes stay zero. An odd lead puts the 16-bit samples at odd positions in the array.
    std::vector<uint8_t> bytes(lead + static_cast<size_t>(frames) * channels * 2);
    for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            // Time counts from firstFrame, so a later block can carry on the same wave without a
            // jump in phase.
            const double t = static_cast<double>(firstFrame + i) / kRate;
            const auto s = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * (440 + 220 * c) * t));
            const size_t at = lead + (static_cast<size_t>(i) * channels + c) * 2;
            // The low byte goes first whatever the host's byte order; the mask keeps the shifted
            // sign bits of a negative sample out of the second byte.
            bytes[at] = static_cast<uint8_t>(s & 0xff);
            bytes[at + 1] = static_cast<uint8_t>((s >> 8) & 0xff);
        }
    }
    return bytes;
}

// Copies the packet, since the encoder's next call reuses the same view. A failed encode is
// recorded as a test failure and yields an empty vector, which a decoder would take for a lost
// packet.
std::vector<uint8_t> packetFrom(const uint8_t* data, int32_t length) {
    EXPECT_GT(length, 0);
    return length > 0 ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>{};
}

// The library is built against the libopus that the crate opusic-sys carries, not the system's.
TEST(OpusLibrary, IsTheBundledRelease) { EXPECT_STREQ(opus_get_version_string(), "libopus 1.6.1"); }

TEST(OpusEncoder, EachApplicationReachesLibopusAsItsConstant) {
    const struct {
        OpusApplication application;
        opus_int32 constant;
    } cases[] = {
        {OpusApplication::VOIP, 2048},
        {OpusApplication::AUDIO, 2049},
        {OpusApplication::RESTRICTED_LOWDELAY, 2051},
    };
    // The value is read back from libopus itself, so a mix-up in the mapping shows even though
    // start() succeeded. The expected numbers are written out rather than taken from the libopus
    // macros.
    for (const auto& c : cases) {
        std::vector<uint8_t> out(1500);
        OpusEncoderManagerImpl encoder({out.data(), out.size()});
        ASSERT_EQ(encoder.start(kRate, 2, c.application), "");
        opus_int32 application = 0;
        ASSERT_EQ(opus_encoder_ctl(encoder.codec(), OPUS_GET_APPLICATION(&application)), OPUS_OK);
        EXPECT_EQ(application, c.constant) << "OpusApplication " << static_cast<int>(c.application);
    }
}

TEST(OpusCodec, CallsWithoutCodecReturnInvalidState) {
    std::vector<uint8_t> out(kStereoFrameBytes);
    const auto pcm = tone(kFrame);
    // The setters report an error as decimal text, so the number is converted once for the
    // comparisons below.
    const auto invalidState = std::to_string(OPUS_INVALID_STATE);

    OpusEncoderManagerImpl encoder({out.data(), out.size()});
    EXPECT_EQ(encoder.encode(pcm, 0, 1500, kFrame), OPUS_INVALID_STATE) << "before start";
    EXPECT_EQ(encoder.setEncoderBitrate(64000), invalidState) << "before start";
    ASSERT_EQ(encoder.start(kRate, 2, OpusApplication::VOIP), "");
    ASSERT_GT(encoder.encode(pcm, 0, 1500, kFrame), 0);
    // The pointer stays the same while encode() fills the buffer, so packetFrom copies the new
    // packet whichever argument is evaluated first.
    const auto packet = packetFrom(out.data(), encoder.encode(pcm, 0, 1500, kFrame));
    encoder.destroy();
    encoder.destroy();  // a second destroy does nothing
    EXPECT_EQ(encoder.encode(pcm, 0, 1500, kFrame), OPUS_INVALID_STATE) << "after destroy";
    EXPECT_EQ(encoder.setEncoderBitrate(64000), invalidState) << "after destroy";

    // The decoder writes into the buffer the encoder used; this works because packet is a copy of
    // its own.
    OpusDecoderManagerImpl decoder({out.data(), out.size()});
    EXPECT_EQ(decoder.decode(packet, kFrame), OPUS_INVALID_STATE) << "before start";
    // An empty packet normally asks for concealment, but without a codec it is refused like any
    // other.
    EXPECT_EQ(decoder.decode({}, kFrame), OPUS_INVALID_STATE) << "lost packet before start";
    ASSERT_EQ(decoder.start(kRate, 2), "");
    // libopus takes 8, 12, 16, 24 or 48 kHz, so 22050 makes the start fail. The next check expects
    // the decoder to hold no codec afterwards, whereas the encoder in SecondStartReplacesTheCodec
    // keeps its earlier one; hence the third start.
    ASSERT_EQ(decoder.start(22050, 2), std::to_string(OPUS_BAD_ARG));
    EXPECT_EQ(decoder.decode(packet, kFrame), OPUS_INVALID_STATE) << "after a failed start";
    ASSERT_EQ(decoder.start(kRate, 2), "");
    ASSERT_EQ(decoder.decode(packet, kFrame), kStereoFrameBytes);
    decoder.destroy();
    decoder.destroy();
    EXPECT_EQ(decoder.decode(packet, kFrame), OPUS_INVALID_STATE) << "after destroy";

    // A new start after destroy makes a fresh codec in the same instance.
    ASSERT_EQ(encoder.start(kRate, 2, OpusApplication::VOIP), "");
    EXPECT_GT(encoder.encode(pcm, 0, 1500, kFrame), 0);
}

TEST(OpusEncoder, SizesOutsideEitherBufferAreRejectedWithoutTouchingThem) {
    // At 20 ms a frame, 40 bytes allow at most 40 * 8 / 0.02 = 16000 bit/s, so the packet limit is
    // a tight one for stereo.
    constexpr int32_t kCapacity = 40;
    const struct {
        const char* what;
        size_t pcmBytes;
        int32_t offset;
        int32_t maxPacketBytes;
        int32_t frameSize;
        // The value 1 is a marker, not a length: the size of a real packet is not fixed, so such
        // rows only check that it lies between 1 and maxPacketBytes.
        int32_t expected;  // 1: a packet
    } cases[] = {
        {"whole frame, packet limited to the view", kStereoFrameBytes, 0, kCapacity, kFrame, 1},
        {"frame ends at the array's end", kStereoFrameBytes + 2, 2, kCapacity, kFrame, 1},
        {"negative offset", kStereoFrameBytes, -2, kCapacity, kFrame, OPUS_BAD_ARG},
        {"frame runs past the array", kStereoFrameBytes, 2, kCapacity, kFrame, OPUS_BAD_ARG},
        {"array one byte short", kStereoFrameBytes - 1, 0, kCapacity, kFrame, OPUS_BAD_ARG},
        {"offset past the array", kStereoFrameBytes, kStereoFrameBytes + 2, kCapacity, kFrame, OPUS_BAD_ARG},
        {"negative frame size", kStereoFrameBytes, 0, kCapacity, -kFrame, OPUS_BAD_ARG},
        {"frame size libopus refuses", kStereoFrameBytes, 0, kCapacity, 17, OPUS_BAD_ARG},
        {"maxPacketBytes past the view", kStereoFrameBytes, 0, kCapacity + 1, kFrame, OPUS_BAD_ARG},
        {"maxPacketBytes zero", kStereoFrameBytes, 0, 0, kFrame, OPUS_BAD_ARG},
        {"maxPacketBytes negative", kStereoFrameBytes, 0, -1, kFrame, OPUS_BAD_ARG},
    };
    for (const auto& c : cases) {
        // Each row gets its own view and encoder, so neither a stray write nor codec state can
        // carry over into the next row.
        GuardedView out(kCapacity);
        OpusEncoderManagerImpl encoder(out.view());
        ASSERT_EQ(encoder.start(kRate, 2, OpusApplication::VOIP), "");
        auto pcm = tone(kFrame, 2, 2);
        // tone() returns 2 + 3840 = 3842 bytes, which each row trims to its own size. With offset
        // 2 the frame ends exactly at byte 3842, but in an array of 3840 bytes it would run 2
        // bytes past the end.
        pcm.resize(c.pcmBytes);
        const int32_t r = encoder.encode(pcm, c.offset, c.maxPacketBytes, c.frameSize);
        if (c.expected == 1) {
            EXPECT_GT(r, 0) << c.what;
            EXPECT_LE(r, c.maxPacketBytes) << c.what;
        } else {
            EXPECT_EQ(r, c.expected) << c.what;
        }
        // A packet one byte longer than the view, as the kCapacity + 1 row would permit, would
        // land on the first guard byte behind it.
        EXPECT_TRUE(out.guardsIntact()) << c.what;
    }
}

TEST(OpusDecoder, OutputLongerThanTheViewIsRejectedWithoutTouchingIt) {
    std::vector<uint8_t> encoded(1500);
    OpusEncoderManagerImpl encoder({encoded.data(), encoded.size()});
    ASSERT_EQ(encoder.start(kRate, 2, OpusApplication::VOIP), "");
    // One real 20 ms packet serves all the rows; those with an empty packet stand for a loss.
    const auto packet = packetFrom(encoded.data(), encoder.encode(tone(kFrame), 0, 1500, kFrame));

    const struct {
        const char* what;
        size_t capacity;
        std::vector<uint8_t> packet;
        int32_t frameSize;
        int32_t expected;
    } cases[] = {
        {"view holds the frame exactly", kStereoFrameBytes, packet, kFrame, kStereoFrameBytes},
        {"lost packet, concealed", kStereoFrameBytes, {}, kFrame, kStereoFrameBytes},
        {"view one byte short", kStereoFrameBytes - 1, packet, kFrame, OPUS_BUFFER_TOO_SMALL},
        {"lost packet, view one byte short", kStereoFrameBytes - 1, {}, kFrame, OPUS_BUFFER_TOO_SMALL},
        {"negative frame size", kStereoFrameBytes, packet, -kFrame, OPUS_BAD_ARG},
        {"frame size smaller than the packet", kStereoFrameBytes, packet, kFrame / 2, OPUS_BUFFER_TOO_SMALL},
    };
    // A capacity of 3839 bytes is one short of the 960 * 4 that the frame size asks for. In the
    // last row the view is large enough, but 480 samples of room cannot take a packet that holds
    // 960.
    for (const auto& c : cases) {
        GuardedView out(c.capacity);
        OpusDecoderManagerImpl decoder(out.view());
        ASSERT_EQ(decoder.start(kRate, 2), "");
        EXPECT_EQ(decoder.decode(c.packet, c.frameSize), c.expected) << c.what;
        EXPECT_TRUE(out.guardsIntact()) << c.what;
    }
}

TEST(OpusCodec, SecondStartReplacesTheCodec) {
    std::vector<uint8_t> out(kStereoFrameBytes);
    const auto mono = tone(kFrame, 1);  // 1920 bytes: too short for a stereo frame

    OpusEncoderManagerImpl encoder({out.data(), out.size()});
    ASSERT_EQ(encoder.start(kRate, 2, OpusApplication::VOIP), "");
    // A stereo frame needs 3840 bytes and mono has 1920, so the refusal shows that the first codec
    // really is stereo.
    EXPECT_EQ(encoder.encode(mono, 0, 1500, kFrame), OPUS_BAD_ARG);
    ASSERT_EQ(encoder.start(kRate, 1, OpusApplication::AUDIO), "");
    const auto packet = packetFrom(out.data(), encoder.encode(mono, 0, 1500, kFrame));
    // The pointer is kept only to compare addresses; the encoder still owns the codec.
    OpusEncoder* const kept = encoder.codec();
    EXPECT_EQ(encoder.start(22050, 2, OpusApplication::VOIP), std::to_string(OPUS_BAD_ARG));
    EXPECT_EQ(encoder.codec(), kept) << "a failed start keeps the earlier codec";
    // 1920 bytes fill a frame only for a mono codec, so success here rules out a switch to the
    // stereo layout of the failed start.
    EXPECT_GT(encoder.encode(mono, 0, 1500, kFrame), 0) << "still mono after the failed start";

    OpusDecoderManagerImpl decoder({out.data(), out.size()});
    ASSERT_EQ(decoder.start(kRate, 2), "");
    ASSERT_EQ(decoder.start(kRate, 1), "");
    // The result is 960 * 2 = 1920 bytes. A decoder still on its first, stereo start would give
    // 3840.
    EXPECT_EQ(decoder.decode(packet, kFrame), kFrame * 2);
    // Both instances go out of scope still holding a codec: the destructor releases it.
}

TEST(OpusCodec, OddOffsetAndOddViewGiveTheSameBytes) {
    // libopus reads and writes whole 16-bit samples; unaligned memory must not change a result.
    const auto even = tone(3 * kFrame);
    // These are the same samples as in even, each one byte later, so the matching offset is always
    // off + 1.
    const auto odd = tone(3 * kFrame, 2, 1);
    std::vector<uint8_t> outEven(1500), outOdd(1500);
    OpusEncoderManagerImpl encEven({outEven.data(), outEven.size()}), encOdd({outOdd.data(), outOdd.size()});
    ASSERT_EQ(encEven.start(kRate, 2, OpusApplication::VOIP), "");
    ASSERT_EQ(encOdd.start(kRate, 2, OpusApplication::VOIP), "");

    // The shift of 1 starts the second view 33 bytes into its storage instead of 32, which is an
    // odd address.
    GuardedView decodedEven(kStereoFrameBytes), decodedOdd(kStereoFrameBytes, 1);
    OpusDecoderManagerImpl decEven(decodedEven.view()), decOdd(decodedOdd.view());
    ASSERT_EQ(decEven.start(kRate, 2), "");
    ASSERT_EQ(decOdd.start(kRate, 2), "");
    // Codecs carry state from frame to frame, so both pairs go through the same sequence. A
    // difference in an early frame could also spread to the later ones.
    for (int f = 0; f < 3; ++f) {
        const int32_t off = f * kStereoFrameBytes;
        const auto packet = packetFrom(outEven.data(), encEven.encode(even, off, 1500, kFrame));
        ASSERT_EQ(packetFrom(outOdd.data(), encOdd.encode(odd, off + 1, 1500, kFrame)), packet) << "frame " << f;

        // Concealment fills the view without reading a packet, so it is checked separately. Both
        // decoders see the same loss and stay in step.
        for (const auto& p : {packet, std::vector<uint8_t>{}}) {  // a packet, then a lost one
            ASSERT_EQ(decEven.decode(p, kFrame), kStereoFrameBytes);
            ASSERT_EQ(decOdd.decode(p, kFrame), kStereoFrameBytes);
            EXPECT_TRUE(std::equal(decodedEven.data(), decodedEven.data() + kStereoFrameBytes, decodedOdd.data()))
                << "frame " << f;
        }
    }
    EXPECT_TRUE(decodedOdd.guardsIntact());
}

TEST(OpusDecoder, SurvivesThousandsOfHostilePacketsAndStillDecodes) {
    constexpr int kMaxFrame = 5760;  // 120 ms, the longest a packet may hold
    std::vector<uint8_t> encoded(1500);
    OpusEncoderManagerImpl encoder({encoded.data(), encoded.size()});
    ASSERT_EQ(encoder.start(kRate, 2, OpusApplication::VOIP), "");
    ASSERT_EQ(encoder.setEncoderBitrate(64000), "");
    // 40 frames of 20 ms make 0.8 s of tone, encoded in order so that the valid packets come from
    // a running stream.
    const auto pcm = tone(40 * kFrame);
    std::vector<std::vector<uint8_t>> valid;
    for (int f = 0; f < 40; ++f)
        valid.push_back(packetFrom(encoded.data(), encoder.encode(pcm, f * kStereoFrameBytes, 1500, kFrame)));

    // 5760 frames of 4 bytes make 23040 bytes, room for the longest packet in stereo.
    GuardedView out(kMaxFrame * 2 * 2);
    // One decoder takes all 6000 packets, so damage that one of them did to its state would show
    // in a later one or in the final decode.
    OpusDecoderManagerImpl decoder(out.view());
    ASSERT_EQ(decoder.start(kRate, 2), "");

    // The fixed seed makes a reported packet number reproducible with the same standard library.
    std::mt19937 rng(7);
    // Gives 0 to n - 1. n must be at least 1, because n - 1 would wrap around for 0.
    auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    int errors = 0, decoded = 0;
    for (int i = 0; i < 6000; ++i) {
        std::vector<uint8_t> packet;
        const auto& source = valid[below(valid.size())];
        switch (i % 3) {
            case 0:  // random bytes, random length
                // The length runs from 1 to 1500. It is never 0, since an empty packet would be
                // concealed instead of parsed.
                packet.resize(1 + below(1500));
                for (auto& b : packet) b = static_cast<uint8_t>(below(256));
                break;
            case 1:  // a valid packet cut short
                // Keeps between one byte and the whole packet, so an uncut one can turn up as
                // well.
                packet.assign(source.begin(), source.begin() + static_cast<long>(1 + below(source.size())));
                break;
            case 2:  // a valid packet with a few bytes changed, the table of contents included
                packet = source;
                // Positions may repeat and a new byte may equal the old one, so up to three bytes
                // change.
                for (int k = 0; k < 3; ++k) packet[below(packet.size())] = static_cast<uint8_t>(below(256));
                break;
        }
        // Asking for the longest frame leaves room for whatever duration a damaged header
        // announces.
        const int32_t r = decoder.decode(packet, kMaxFrame);
        if (r < 0) {
            // These are the errors that bad input may cause. Another code, such as
            // OPUS_INTERNAL_ERROR or OPUS_INVALID_STATE, fails the test.
            EXPECT_TRUE(r == OPUS_INVALID_PACKET || r == OPUS_BUFFER_TOO_SMALL || r == OPUS_BAD_ARG)
                << "packet " << i << ": " << r;
            ++errors;
        } else {
            // A stereo frame takes 4 bytes, so a length that is not a multiple of 4 would mean a
            // sample pair was cut.
            EXPECT_EQ(r % 4, 0) << "packet " << i;
            EXPECT_LE(r, kMaxFrame * 4) << "packet " << i;
            ++decoded;
        }
    }
    EXPECT_TRUE(out.guardsIntact());
    EXPECT_GT(errors, 0);
    EXPECT_GT(decoded, 0);
    // The frame size is now exactly one valid frame, so the full 3840 bytes must come back.
    EXPECT_EQ(decoder.decode(valid.front(), kFrame), kStereoFrameBytes) << "the decoder still decodes";
}

// A voiced sound whose pitch and loudness keep changing, at 16 kHz mono: concealment can only
// carry on what came before, so the redundancy's copy of the frame shows as the closer one.
std::vector<int16_t> changingVoice(int samples, int rate) {
    std::vector<int16_t> out(static_cast<size_t>(samples));
    double phase = 0;
    for (int i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / rate;
        // The pitch swings between 80 and 200 Hz three times a second.
        const double pitch = 140 + 60 * std::sin(2 * std::numbers::pi * 3 * t);
        // The phase is summed step by step; computing it from t and the current pitch would make
        // the wave jump whenever the pitch moves.
        phase += 2 * std::numbers::pi * pitch / rate;
        const double loudness = 0.3 + 0.7 * std::abs(std::sin(2 * std::numbers::pi * 2.5 * t));
        double v = 0;
        // The eight harmonics add up to at most 1 + 1/2 + ... + 1/8, about 2.72, so the peak stays
        // below 5000 * 2.72 = 13600 and fits 16 bits.
        for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
        out[static_cast<size_t>(i)] = static_cast<int16_t>(5000 * loudness * v);
    }
    return out;
}

// Both from and count are in samples, not bytes. The range is not checked: from + count must not
// exceed samples.size().
std::vector<uint8_t> bytesOf(const std::vector<int16_t>& samples, size_t from, size_t count) {
    std::vector<uint8_t> bytes(count * 2);
    std::memcpy(bytes.data(), samples.data() + from, bytes.size());
    return bytes;
}

TEST(OpusEncoder, LossSettingsReachLibopus) {
    std::vector<uint8_t> out(1500);
    OpusEncoderManagerImpl encoder({out.data(), out.size()});
    const auto invalidState = std::to_string(OPUS_INVALID_STATE);
    EXPECT_EQ(encoder.setInbandFec(true), invalidState) << "before start";
    EXPECT_EQ(encoder.setPacketLossPercentage(10), invalidState) << "before start";
    EXPECT_EQ(encoder.setDtx(true), invalidState) << "before start";

    ASSERT_EQ(encoder.start(16000, 1, OpusApplication::VOIP), "");
    // The variables start at -1, a value none of these settings takes, so an unwritten result
    // cannot pass.
    opus_int32 fec = -1, loss = -1, dtx = -1;
    ASSERT_EQ(encoder.setInbandFec(true), "");
    ASSERT_EQ(encoder.setPacketLossPercentage(15), "");
    ASSERT_EQ(encoder.setDtx(true), "");
    ASSERT_EQ(opus_encoder_ctl(encoder.codec(), OPUS_GET_INBAND_FEC(&fec)), OPUS_OK);
    ASSERT_EQ(opus_encoder_ctl(encoder.codec(), OPUS_GET_PACKET_LOSS_PERC(&loss)), OPUS_OK);
    ASSERT_EQ(opus_encoder_ctl(encoder.codec(), OPUS_GET_DTX(&dtx)), OPUS_OK);
    EXPECT_EQ(fec, 1);
    EXPECT_EQ(loss, 15);
    EXPECT_EQ(dtx, 1);
    // Turning the switches off again shows that the argument is passed on, not just that a call
    // enables them.
    ASSERT_EQ(encoder.setInbandFec(false), "");
    ASSERT_EQ(encoder.setDtx(false), "");
    ASSERT_EQ(opus_encoder_ctl(encoder.codec(), OPUS_GET_INBAND_FEC(&fec)), OPUS_OK);
    ASSERT_EQ(opus_encoder_ctl(encoder.codec(), OPUS_GET_DTX(&dtx)), OPUS_OK);
    EXPECT_EQ(fec, 0);
    EXPECT_EQ(dtx, 0);

    // The values lie just outside the percentage range of 0 to 100, one on each side.
    for (int bad : {-1, 101}) {
        EXPECT_EQ(encoder.setPacketLossPercentage(bad), std::to_string(OPUS_BAD_ARG)) << bad;
    }
    ASSERT_EQ(opus_encoder_ctl(encoder.codec(), OPUS_GET_PACKET_LOSS_PERC(&loss)), OPUS_OK);
    EXPECT_EQ(loss, 15) << "a refused value leaves the setting";
}

TEST(OpusEncoder, DtxSendsSilenceAsPacketsThatNeedNotGo) {
    std::vector<uint8_t> out(1500);
    OpusEncoderManagerImpl encoder({out.data(), out.size()});
    ASSERT_EQ(encoder.start(16000, 1, OpusApplication::VOIP), "");
    ASSERT_EQ(encoder.setDtx(true), "");
    // 320 samples at 16 kHz are 20 ms, or 640 zero bytes.
    const std::vector<uint8_t> silence(320 * 2);
    int skipped = 0;
    for (int f = 0; f < 50; ++f) {  // a second of silence
        const int32_t n = encoder.encode(silence, 0, 1500, 320);
        ASSERT_GT(n, 0);
        // libopus marks a packet that need not be sent by a length of 2 bytes or less.
        if (n <= 2) ++skipped;
    }
    // The bound is 30 of 50 and not all of them, because the encoder sends ordinary packets before
    // it goes quiet and refreshes now and then.
    EXPECT_GT(skipped, 30) << "most of a second of silence need not be sent";
}

TEST(OpusDecoder, LostPacketComesBackFromTheNextOnesRedundancy) {
    // Packets hold 20 ms, 320 samples at 16 kHz. Packet 20 of 30 is lost, so packet 21 has to
    // carry its copy.
    constexpr int kWideRate = 16000, kPacket = 320, kLost = 20, kPackets = 30;
    const auto voice = changingVoice(kPackets * kPacket, kWideRate);
    std::vector<uint8_t> encoded(1500);
    OpusEncoderManagerImpl encoder({encoded.data(), encoded.size()});
    ASSERT_EQ(encoder.start(kWideRate, 1, OpusApplication::VOIP), "");
    ASSERT_EQ(encoder.setEncoderBitrate(24000), "");
    ASSERT_EQ(encoder.setInbandFec(true), "");
    // Switching redundancy on is not enough: libopus adds it only when the expected loss is above
    // zero.
    ASSERT_EQ(encoder.setPacketLossPercentage(10), "");
    std::vector<std::vector<uint8_t>> packets;
    for (int f = 0; f < kPackets; ++f) {
        packets.push_back(packetFrom(encoded.data(), encoder.encode(bytesOf(voice, f * kPacket, kPacket), 0, 1500,
                                                                    kPacket)));
    }

    // Three receivers of the same stream up to the loss: one fills the gap from the redundancy,
    // one conceals it, and libopus called directly says what the redundancy decodes to.
    GuardedView fecOut(kPacket * 2), plcOut(kPacket * 2);
    OpusDecoderManagerImpl withFec(fecOut.view()), concealing(plcOut.view());
    ASSERT_EQ(withFec.start(kWideRate, 1), "");
    ASSERT_EQ(concealing.start(kWideRate, 1), "");
    int error = OPUS_OK;
    // The deleter frees the decoder even when a failing ASSERT leaves the test early.
    std::unique_ptr<OpusDecoder, void (*)(OpusDecoder*)> direct(opus_decoder_create(kWideRate, 1, &error),
                                                               opus_decoder_destroy);
    ASSERT_EQ(error, OPUS_OK);
    std::vector<int16_t> directOut(kPacket);
    // All three decoders take packets 0 to 19 and so share the same history; packet 20 goes to
    // none of them.
    for (int f = 0; f < kLost; ++f) {
        ASSERT_EQ(withFec.decode(packets[f], kPacket), kPacket * 2);
        ASSERT_EQ(concealing.decode(packets[f], kPacket), kPacket * 2);
        ASSERT_EQ(opus_decode(direct.get(), packets[f].data(), static_cast<opus_int32>(packets[f].size()),
                              directOut.data(), kPacket, 0), kPacket);
    }

    const auto& next = packets[kLost + 1];
    ASSERT_EQ(opus_packet_has_lbrr(next.data(), static_cast<opus_int32>(next.size())), 1)
        << "the packet after the lost one carries its copy";
    // The recovery call gets the packet after the gap but returns the lost frame, and the frame
    // size is the length of the gap. It has to come before the normal decode of that same packet,
    // or the frames would be out of order.
    ASSERT_EQ(withFec.decodeFec(next, kPacket), kPacket * 2);
    ASSERT_EQ(concealing.decode({}, kPacket), kPacket * 2);
    // The final argument 1 asks libopus for the redundant copy; the 0 in the loop above asks for
    // the packet's own audio.
    ASSERT_EQ(opus_decode(direct.get(), next.data(), static_cast<opus_int32>(next.size()), directOut.data(), kPacket, 1),
              kPacket);
    EXPECT_EQ(std::memcmp(fecOut.data(), directOut.data(), kPacket * 2), 0) << "the same samples as libopus gives";

    // The decoder's output lags its input by the encoder's look-ahead.
    opus_int32 lookahead = 0;
    ASSERT_EQ(opus_encoder_ctl(encoder.codec(), OPUS_GET_LOOKAHEAD(&lookahead)), OPUS_OK);
    auto errorEnergy = [&](const uint8_t* bytes) {
        double e = 0;
        for (int i = 0; i < kPacket; ++i) {
            int16_t s;
            std::memcpy(&s, bytes + 2 * i, 2);
            // The lost frame starts at input sample 20 * 320 = 6400. With a look-ahead of 104
            // samples, for example, decoded sample 0 is compared with voice[6296].
            const double d = s - voice[static_cast<size_t>(kLost * kPacket + i - lookahead)];
            e += d * d;
        }
        return e;
    };
    double signal = 0;
    // The signal energy covers the same shifted span as the errors, so the ratios below are true
    // signal-to-noise ratios.
    for (int i = 0; i < kPacket; ++i) signal += std::pow(voice[static_cast<size_t>(kLost * kPacket + i - lookahead)], 2);
    const double fecError = errorEnergy(fecOut.data()), plcError = errorEnergy(plcOut.data());
    // Half the error energy means that recovery must beat concealment by about 3 dB.
    EXPECT_LT(fecError, plcError / 2) << "redundancy " << 10 * std::log10(signal / fecError) << " dB SNR, concealment "
                                      << 10 * std::log10(signal / plcError) << " dB";
    // The comparison with concealment alone could pass with two poor results, so this sets an
    // absolute floor: the error stays below about half the signal energy.
    EXPECT_GT(10 * std::log10(signal / fecError), 3.0) << "the recovered frame resembles the lost one";

    // Both go on with the packet after the gap.
    EXPECT_EQ(withFec.decode(next, kPacket), kPacket * 2);
    // An empty packet has no redundancy to offer, yet a full frame of 640 bytes still comes back.
    EXPECT_EQ(withFec.decodeFec({}, kPacket), kPacket * 2) << "no next packet: concealed";
    EXPECT_TRUE(fecOut.guardsIntact());

    // This decoder is never started, so even a packet with redundancy is refused for lack of a
    // codec.
    OpusDecoderManagerImpl none(fecOut.view());
    EXPECT_EQ(none.decodeFec(next, kPacket), OPUS_INVALID_STATE);
}

}  // namespace
