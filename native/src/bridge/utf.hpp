// Standard UTF-8 <-> UTF-16 (not JNI's modified UTF-8): U+0000 is one zero byte and a
// supplementary character is one four-byte sequence. No JNI here, so it is unit-tested alone.
#pragma once

#include <string>
#include <string_view>

namespace djinni {

// Throws std::range_error "wstring_convert: to_bytes error" on an unpaired surrogate.
std::string utf16ToUtf8(std::u16string_view in);

// Throws std::range_error "wstring_convert: from_bytes error" on malformed UTF-8 (invalid or
// overlong sequences, encoded surrogates, values above U+10FFFF, a sequence cut off).
std::u16string utf8ToUtf16(std::string_view in);

}  // namespace djinni
