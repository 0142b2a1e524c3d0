#pragma once
// UTF-8 encoding of one code point; callers pass valid scalar values (no surrogates, <= 0x10FFFF).
#include <string>

namespace base {

void append_utf8(std::string& out, char32_t cp);

}  // namespace base
