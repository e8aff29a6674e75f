/*
 * Converts between UTF-16 and UTF-8 one code point per loop pass: decode, check, append. The two
 * functions share no state and accept only well-formed input, so each undoes the other exactly. An
 * exception abandons the partly built string, so a caller gets the whole result or none.
 */
#include "utf.hpp"

#include <stdexcept>

namespace djinni {

std::string utf16ToUtf8(std::u16string_view in) {
    std::string out;
    // A lone unit yields at most three bytes and a surrogate pair four, so the appends never
    // reallocate.
    out.reserve(in.size() * 3);
    for (size_t i = 0; i < in.size(); ++i) {
        char32_t c = in[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF)
                throw std::range_error("wstring_convert: to_bytes error");
            // The ++i consumes the low half, so the loop's own step then leaves the pair: D83D
            // DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (in[++i] - 0xDC00);
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            throw std::range_error("wstring_convert: to_bytes error");
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::u16string utf8ToUtf16(std::string_view in) {
    auto fail = [] { throw std::range_error("wstring_convert: from_bytes error"); };
    std::u16string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        const auto b0 = static_cast<unsigned char>(in[i]);
        size_t len;
        // min is the least value that needs len bytes: C0 80 decodes to 0, below 0x80, and is
        // refused as overlong.
        char32_t c, min;
        if (b0 < 0x80) {
            len = 1, c = b0, min = 0;
        } else if ((b0 & 0xE0) == 0xC0) {
            len = 2, c = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3, c = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4, c = b0 & 0x07, min = 0x10000;
        } else {
            // fail always throws, so len, c and min are set past this chain.
            fail();
        }
        // Must precede the loop below, which reads in[i + k] without a bounds check.
        if (i + len > in.size()) fail();
        for (size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(in[i + k]);
            if ((b & 0xC0) != 0x80) fail();
            c = (c << 6) | (b & 0x3F);
        }
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) fail();
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
        i += len;
    }
    return out;
}

}  // namespace djinni
