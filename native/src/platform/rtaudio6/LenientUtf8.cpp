// Apart from the layer so that a program that stands in for the layer (the output stream's
// tests) still gets the device-name decoding of the real one.
#include "platform/rtaudio6/RtAudio6.hpp"

std::string rtaudio6::lenientUtf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        const auto b0 = static_cast<unsigned char>(in[i]);
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b0 < 0x80) len = 1;
        else if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
        else if (b0 >= 0xE0 && b0 <= 0xEF) len = 3, lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
        else if (b0 >= 0xF0 && b0 <= 0xF4) len = 4, lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
        size_t good = len ? 1 : 0;  // bytes of a well-formed prefix
        while (good > 0 && good < len && i + good < in.size()) {
            const auto b = static_cast<unsigned char>(in[i + good]);
            if (good == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
            ++good;
        }
        if (len && good == len) {
            out.append(in, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += good ? good : 1;
        }
    }
    return out;
}
