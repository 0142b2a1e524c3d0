#include "app/toolkit/text_bounds.hpp"

#include "base/utf8.hpp"

namespace app::toolkit {

namespace {

constexpr std::string_view kEllipsis = "…";

}  // namespace

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) (void)base::next_utf8(text, i);
    return n;
}

std::size_t prefix_bytes(std::string_view text, std::size_t max_chars) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) (void)base::next_utf8(text, i);
    return i;
}

std::string cap_chars(std::string_view text, std::size_t max_chars) {
    const std::size_t all = prefix_bytes(text, max_chars);
    if (all == text.size()) return std::string(text);
    if (max_chars == 0) return std::string();
    std::string out(text.substr(0, prefix_bytes(text, max_chars - 1)));
    out += kEllipsis;
    return out;
}

}  // namespace app::toolkit
