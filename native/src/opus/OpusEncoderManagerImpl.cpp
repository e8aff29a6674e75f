/*
 * Encodes 16-bit audio with libopus straight into the output view. start() makes the codec that
 * the setters and encode() need; without one they report OPUS_INVALID_STATE, the setters as
 * decimal text. A setting belongs to the codec it was made on, so it has to be made again after
 * each successful start(). encode() checks the sizes before a pointer reaches libopus.
 */
#include "opus/OpusEncoderManagerImpl.hpp"

#include <array>
#include <cstring>

namespace lx_opus {

namespace {

// The longest frame libopus encodes: 120 ms at 48 kHz, stereo.
constexpr size_t kMaxFrameSamples = 5760 * 2;

// Returns false for a value outside the enumeration. The mapping is needed because the ordinals
// are not the libopus numbers: VOIP is 0 here and 2048 there.
bool toOpusApplication(OpusApplication application, int& constant) {
    switch (application) {
        case OpusApplication::VOIP: constant = OPUS_APPLICATION_VOIP; return true;
        case OpusApplication::AUDIO: constant = OPUS_APPLICATION_AUDIO; return true;
        case OpusApplication::RESTRICTED_LOWDELAY: constant = OPUS_APPLICATION_RESTRICTED_LOWDELAY; return true;
    }
    return false;
}

}  // namespace

std::shared_ptr<OpusEncoderManager> OpusEncoderManager::create(const djinni::DataView& outputView) {
    return std::make_shared<OpusEncoderManagerImpl>(outputView);
}

std::string OpusEncoderManagerImpl::start(int32_t sampleRate, int32_t channels, OpusApplication application) {
    int constant = 0;
    if (!toOpusApplication(application, constant)) return std::to_string(OPUS_BAD_ARG);
    int error = OPUS_OK;
    std::unique_ptr<OpusEncoder, Release> made(opus_encoder_create(sampleRate, channels, constant, &error));
    if (error != OPUS_OK) return std::to_string(error);  // any earlier codec stays in use
    _encoder = std::move(made);                          // releases the earlier codec
    // Changed only together with _encoder: encode() derives its byte count from it, so a failed
    // start() must not alter it for the codec that stays in use.
    _channels = channels;
    return {};
}

std::string OpusEncoderManagerImpl::setEncoderBitrate(int32_t bitrate) {
    if (!_encoder) return std::to_string(OPUS_INVALID_STATE);
    const int result = opus_encoder_ctl(_encoder.get(), OPUS_SET_BITRATE(bitrate));
    return result == OPUS_OK ? std::string() : std::to_string(result);
}

std::string OpusEncoderManagerImpl::setInbandFec(bool enabled) {
    if (!_encoder) return std::to_string(OPUS_INVALID_STATE);
    const int result = opus_encoder_ctl(_encoder.get(), OPUS_SET_INBAND_FEC(enabled ? 1 : 0));
    return result == OPUS_OK ? std::string() : std::to_string(result);
}

std::string OpusEncoderManagerImpl::setPacketLossPercentage(int32_t percentage) {
    if (!_encoder) return std::to_string(OPUS_INVALID_STATE);
    // Passed on unchecked: libopus itself refuses a value outside 0 to 100, and its error comes
    // back as text.
    const int result = opus_encoder_ctl(_encoder.get(), OPUS_SET_PACKET_LOSS_PERC(percentage));
    return result == OPUS_OK ? std::string() : std::to_string(result);
}

std::string OpusEncoderManagerImpl::setDtx(bool enabled) {
    if (!_encoder) return std::to_string(OPUS_INVALID_STATE);
    const int result = opus_encoder_ctl(_encoder.get(), OPUS_SET_DTX(enabled ? 1 : 0));
    return result == OPUS_OK ? std::string() : std::to_string(result);
}

int32_t OpusEncoderManagerImpl::encode(const std::vector<uint8_t>& pcm, int32_t offset, int32_t maxPacketBytes,
                                       int32_t frameSize) {
    if (!_encoder) return OPUS_INVALID_STATE;
    // Two bytes per sample and channel, so 960 stereo samples take 3840 bytes; 64 bits keep a
    // large frameSize from overflowing.
    const int64_t bytes = int64_t{frameSize} * _channels * 2;
    // The sign of frameSize is tested as well, since a negative one makes bytes negative and would
    // pass the range test.
    if (offset < 0 || frameSize < 0 || offset + bytes > static_cast<int64_t>(pcm.size())) return OPUS_BAD_ARG;
    // libopus may write up to maxPacketBytes, so that limit has to fit in the view.
    if (int64_t{maxPacketBytes} > static_cast<int64_t>(_outputView.size())) return OPUS_BAD_ARG;
    // libopus refuses these sizes itself, but it declares both buffers non-null: an empty array
    // or a zero-capacity view must not reach it.
    if (frameSize == 0 || maxPacketBytes <= 0) return OPUS_BAD_ARG;

    const uint8_t* start = pcm.data() + offset;
    // Tests the address rather than the offset, because the address is what opus_int16 access
    // depends on.
    if (reinterpret_cast<uintptr_t>(start) % alignof(opus_int16) == 0) {
        return opus_encode(_encoder.get(), reinterpret_cast<const opus_int16*>(start), frameSize,
                           _outputView.data(), maxPacketBytes);
    }
    // An odd offset: libopus reads whole 16-bit samples, so it gets an aligned copy.
    std::array<opus_int16, kMaxFrameSamples> aligned;
    // The array holds 11520 samples, or 23040 bytes; without this test the copy below could run
    // past its end.
    if (bytes > static_cast<int64_t>(sizeof aligned)) return OPUS_BAD_ARG;  // longer than any Opus frame
    std::memcpy(aligned.data(), start, static_cast<size_t>(bytes));
    return opus_encode(_encoder.get(), aligned.data(), frameSize, _outputView.data(), maxPacketBytes);
}

// Keeps the codec and its settings, so encode() still works afterwards.
void OpusEncoderManagerImpl::stop() {}

// May be called repeatedly, as resetting an empty unique_ptr does nothing.
void OpusEncoderManagerImpl::destroy() {
    _encoder.reset();
    _channels = 0;
}

}  // namespace lx_opus
