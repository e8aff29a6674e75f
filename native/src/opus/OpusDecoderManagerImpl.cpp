#include "opus/OpusDecoderManagerImpl.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace lx_opus {

namespace {

// The longest frame one Opus packet holds: 120 ms at 48 kHz, stereo.
constexpr int32_t kMaxFrameSamples = 5760 * 2;

}  // namespace

std::shared_ptr<OpusDecoderManager> OpusDecoderManager::create(const djinni::DataView& outputView) {
    return std::make_shared<OpusDecoderManagerImpl>(outputView);
}

std::string OpusDecoderManagerImpl::start(int32_t sampleRate, int32_t channels) {
    _channels = channels;
    int error = OPUS_OK;
    // Replaces (and so releases) the earlier codec; a failed creation leaves none.
    _decoder.reset(opus_decoder_create(sampleRate, channels, &error));
    if (error != OPUS_OK) {
        _decoder.reset();
        return std::to_string(error);
    }
    return {};
}

int32_t OpusDecoderManagerImpl::decode(const std::vector<uint8_t>& packet, int32_t frameSize) {
    return decodeInto(packet, frameSize, 0);
}

int32_t OpusDecoderManagerImpl::decodeFec(const std::vector<uint8_t>& nextPacket, int32_t frameSize) {
    // An empty nextPacket reaches libopus as none at all, which it conceals like decode({}).
    return decodeInto(nextPacket, frameSize, 1);
}

int32_t OpusDecoderManagerImpl::decodeInto(const std::vector<uint8_t>& packet, int32_t frameSize, int fec) {
    if (!_decoder) return OPUS_INVALID_STATE;
    // libopus refuses a frame size of 0 itself, but it declares the output non-null: a
    // zero-capacity view must not reach it.
    if (frameSize <= 0 || packet.size() > static_cast<size_t>(std::numeric_limits<opus_int32>::max()))
        return OPUS_BAD_ARG;
    if (int64_t{frameSize} * _channels * 2 > static_cast<int64_t>(_outputView.size())) return OPUS_BUFFER_TOO_SMALL;

    // An empty packet goes in as a lost one (null, length 0): libopus conceals it.
    const unsigned char* data = packet.empty() ? nullptr : packet.data();
    const auto length = static_cast<opus_int32>(packet.size());
    uint8_t* out = _outputView.data();
    int n;
    if (reinterpret_cast<uintptr_t>(out) % alignof(opus_int16) == 0) {
        n = opus_decode(_decoder.get(), data, length, reinterpret_cast<opus_int16*>(out), frameSize, fec);
    } else {
        // A view at an odd address: decode into aligned memory, then copy. A packet never holds
        // more than 120 ms, so only the concealment of a longer loss is shortened here.
        std::array<opus_int16, kMaxFrameSamples> aligned;
        n = opus_decode(_decoder.get(), data, length, aligned.data(),
                        std::min(frameSize, kMaxFrameSamples / std::max(_channels, 1)), fec);
        if (n > 0) std::memcpy(out, aligned.data(), static_cast<size_t>(n) * _channels * 2);
    }
    if (n < 0) return n;
    return static_cast<int32_t>(int64_t{n} * _channels * 2);
}

void OpusDecoderManagerImpl::stop() {}

void OpusDecoderManagerImpl::destroy() { _decoder.reset(); }

}  // namespace lx_opus
