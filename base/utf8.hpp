#pragma once
// UTF-8: encoding one code point, decoding one, and a strict check (no overlong forms, no
// surrogates, nothing above U+10FFFF).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Callers pass valid scalar values (no surrogates, <= 0x10FFFF).
void append_utf8(std::string& out, char32_t cp);

// The scalar value at `i`, moving `i` past it; none for a broken sequence, with `i` moved one byte.
std::optional<char32_t> next_utf8(std::string_view s, std::size_t& i);

bool valid_utf8(std::string_view s);

// Unicode White_Space (the 25 code points of the character database).
bool is_white_space(char32_t c);

// The text without Unicode white space at either end. The one trim of every typed or read field;
// a broken UTF-8 sequence counts as text and stops the trim.
std::string_view trim_white_space(std::string_view text);

}  // namespace base
