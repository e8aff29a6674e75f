#include <utf.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using djinni::utf16ToUtf8;
using djinni::utf8ToUtf16;

TEST(Utf, RoundTripsNulSurrogatePairsAndEveryLength) {
    const struct {
        std::u16string utf16;
        std::string utf8;
    } cases[] = {
        {u"", ""},
        {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
        {u"\u00e9", "\xC3\xA9"},
        {u"\u20AC", "\xE2\x82\xAC"},
        {u"\uFFFF", "\xEF\xBF\xBF"},
        {u"\U0001F3B5", "\xF0\x9F\x8E\xB5"},
        {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf16ToUtf8(c.utf16), c.utf8);
        EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16);
    }
    EXPECT_EQ(utf16ToUtf8(u"\U0001F3B5").size(), 4u);
}

TEST(Utf, MalformedUtf16IsRefused) {
    const std::u16string bad[] = {
        std::u16string(1, char16_t(0xD800)),                          // lone high surrogate at the end
        std::u16string{char16_t(0xD800), u'a'},                       // high surrogate not followed by a low one
        std::u16string{u'a', char16_t(0xDC00)},                       // lone low surrogate
        std::u16string{char16_t(0xDC00), char16_t(0xD800)},           // reversed pair
    };
    for (const auto& s : bad) {
        try {
            utf16ToUtf8(s);
            ADD_FAILURE() << "accepted malformed UTF-16";
        } catch (const std::range_error& e) {
            EXPECT_STREQ(e.what(), "wstring_convert: to_bytes error");
        }
    }
}

TEST(Utf, MalformedUtf8IsRefused) {
    const std::string bad[] = {
        "\x80",                  // continuation byte first
        "\xC3",                  // cut off at the end
        "\xE2\x82",              // cut off at the end
        "\xC0\x80",              // overlong U+0000
        "\xE0\x80\xAF",          // overlong '/'
        "\xF0\x82\x82\xAC",      // overlong U+20AC
        "\xED\xA0\x80",          // encoded surrogate U+D800
        "\xED\xBF\xBF",          // encoded surrogate U+DFFF
        "\xF4\x90\x80\x80",      // above U+10FFFF
        "\xF8\x88\x80\x80\x80",  // five-byte form
        "\xFF",                  // never valid
        "a\xC3(",                // bad continuation
    };
    for (const auto& s : bad) {
        try {
            utf8ToUtf16(s);
            ADD_FAILURE() << "accepted malformed UTF-8 of " << s.size() << " bytes";
        } catch (const std::range_error& e) {
            EXPECT_STREQ(e.what(), "wstring_convert: from_bytes error");
        }
    }
}
