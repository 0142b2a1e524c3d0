// The one trim of typed and read fields: Unicode white space at both ends, nothing else.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"

namespace {

TEST(TrimWhiteSpace, Table) {
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"\xC2\xA0", ""},                                     // no-break space alone
        {"\xC2\xA0parola\xC2\xA0", "parola"},
        {"\xE3\x80\x80tek@ornek.com\xE2\x80\x83", "tek@ornek.com"},  // ideographic, em space
        {"\xC2\x85\xE1\x9A\x80\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9Fx", "x"},
        {"\xE2\x80\x80\xE2\x80\x8A" "a b" "\xE2\x80\x89", "a b"},  // inner blanks stay
        {"  Çağrı Şişli  ", "Çağrı Şişli"},
        {"\xE2\x80\x8B" "x" "\xE2\x80\x8B", "\xE2\x80\x8B" "x" "\xE2\x80\x8B"},  // zero width space is not white space
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                   // nor is the byte-order mark
        {"\xE2\x80\x8C" "x", "\xE2\x80\x8C" "x"},             // nor the zero-width non-joiner
        {" \xC3 ", "\xC3"},                                   // a broken sequence is text
        {" x\xE3\x80", "x\xE3\x80"},                          // a cut sequence at the end stops the trim
        {"\x80 ", "\x80"},
        {"x\xC2\xA0\xC2", "x\xC2\xA0\xC2"},
        {"\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},            // a four-byte character before a blank
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::trim_white_space(c.text), c.want) << testing::PrintToString(std::string(c.text));
    }
}

TEST(TrimWhiteSpace, EveryWhiteSpaceCharacterAndNoOther) {
    std::vector<char32_t> white;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        if (base::is_white_space(c)) white.push_back(c);
    }
    const std::vector<char32_t> want = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                        0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                        0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    EXPECT_EQ(white, want);
    for (char32_t c : want) {
        std::string s;
        base::append_utf8(s, c);
        EXPECT_EQ(base::trim_white_space(s + "x" + s), "x") << static_cast<unsigned>(c);
    }
}

}  // namespace
