/*
 * Converts between a stream's sample format and 16-bit PCM, one branch per format, walking the raw
 * bytes at that format's stride. Integer formats keep their top 16 bits without rounding, while
 * floats go through fromUnit, which rounds and saturates. A 16-bit sample sent out by fromPcm16
 * and read back by toPcm16 returns unchanged, except through S8, which loses its low 8 bits.
 */
#include "voice/SampleFormat.hpp"

#include <cmath>
#include <cstring>

namespace lx_voice {

namespace {

// Copies bytes rather than casting the pointer, since the caller's buffer need not be aligned for
// T.
template <typename T>
T load(const unsigned char* at) noexcept {
    T v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

template <typename T>
void store(unsigned char* at, T v) noexcept {
    std::memcpy(at, &v, sizeof v);
}

// The range is checked while still a double, because casting an out-of-range value to int16_t is
// undefined. 1.0 scales to 32768 and becomes 32767; -1.0 gives exactly -32768.
int16_t fromUnit(double v) noexcept {
    const double s = std::nearbyint(v * 32768.0);
    if (!(s > -32768.0)) return -32768;  // NaN too
    if (s > 32767.0) return 32767;
    return static_cast<int16_t>(s);
}

}  // namespace

std::size_t bytesPerSample(SampleFormat format) noexcept {
    switch (format) {
        case SampleFormat::S8: return 1;
        case SampleFormat::S16: return 2;
        case SampleFormat::S24: return 3;
        case SampleFormat::S32: return 4;
        case SampleFormat::F32: return 4;
        case SampleFormat::F64: return 8;
    }
    return 1;
}

void toPcm16(SampleFormat format, const void* in, std::size_t count, int16_t* out) noexcept {
    const auto* p = static_cast<const unsigned char*>(in);
    switch (format) {
        case SampleFormat::S8:
            for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<int16_t>(static_cast<int8_t>(p[i]) * 256);
            break;
        case SampleFormat::S16: std::memcpy(out, p, count * 2); break;
        case SampleFormat::S24:
            // The lowest byte, p[3 * i], is skipped: bytes 0xFF 0x34 0x12 give 0x1234.
            for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<int16_t>(p[3 * i + 1] | (p[3 * i + 2] << 8));
            break;
        case SampleFormat::S32:
            for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<int16_t>(load<int32_t>(p + 4 * i) >> 16);
            break;
        case SampleFormat::F32:
            for (std::size_t i = 0; i < count; ++i) out[i] = fromUnit(load<float>(p + 4 * i));
            break;
        case SampleFormat::F64:
            for (std::size_t i = 0; i < count; ++i) out[i] = fromUnit(load<double>(p + 8 * i));
            break;
    }
}

void fromPcm16(SampleFormat format, const int16_t* in, std::size_t count, void* out) noexcept {
    auto* p = static_cast<unsigned char*>(out);
    switch (format) {
        case SampleFormat::S8:
            // The shift rounds down, not toward zero: 255 becomes 0 and -1 stays -1.
            for (std::size_t i = 0; i < count; ++i) p[i] = static_cast<unsigned char>(static_cast<int8_t>(in[i] >> 8));
            break;
        case SampleFormat::S16: std::memcpy(p, in, count * 2); break;
        case SampleFormat::S24:
            for (std::size_t i = 0; i < count; ++i) {
                const auto v = static_cast<uint16_t>(in[i]);
                p[3 * i] = 0;
                p[3 * i + 1] = static_cast<unsigned char>(v & 0xff);
                p[3 * i + 2] = static_cast<unsigned char>(v >> 8);
            }
            break;
        case SampleFormat::S32:
            // Multiplied rather than shifted, as left-shifting a negative value is undefined
            // before C++20; -32768 lands exactly on the int32_t minimum.
            for (std::size_t i = 0; i < count; ++i) store<int32_t>(p + 4 * i, static_cast<int32_t>(in[i]) * 65536);
            break;
        case SampleFormat::F32:
            // Dividing by a power of two is exact in float, so fromUnit recovers the same integer.
            for (std::size_t i = 0; i < count; ++i) store<float>(p + 4 * i, static_cast<float>(in[i]) / 32768.0f);
            break;
        case SampleFormat::F64:
            for (std::size_t i = 0; i < count; ++i) store<double>(p + 8 * i, static_cast<double>(in[i]) / 32768.0);
            break;
    }
}

}  // namespace lx_voice
