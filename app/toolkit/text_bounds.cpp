#include "app/toolkit/text_bounds.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/utf8.hpp"

namespace app::toolkit {

namespace {

bool line_break_or_tab(char32_t c) { return c == '\n' || c == '\r' || c == '\t'; }

// A width that draws as nothing or less counts as 0, so the sums below only grow.
float width_of(const CharAdvance& advance, char32_t c) {
    const float w = advance(c);
    return std::isfinite(w) && w > 0 ? w : 0.f;
}

// The text's characters: where each starts, and the widths summed up to each (one more entry
// than there are characters, the whole text's width last).
struct Measured {
    std::vector<std::size_t> starts;
    std::vector<double> widths;
    std::size_t chars() const { return starts.size() - 1; }
};

Measured measure(std::string_view text, const CharAdvance& advance) {
    Measured m;
    m.widths.push_back(0);
    for (std::size_t i = 0; i < text.size();) {
        m.starts.push_back(i);
        const std::optional<char32_t> c = base::next_utf8(text, i);
        const char32_t shown = !c ? U'\uFFFD' : line_break_or_tab(*c) ? U' ' : *c;
        m.widths.push_back(m.widths.back() + width_of(advance, shown));
    }
    m.starts.push_back(text.size());
    return m;
}

// The bytes of `text` with line breaks and tabs as blanks.
void append_one_line(std::string& out, std::string_view text) {
    for (const char c : text) out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
}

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

std::string fit_width(std::string_view text, float max_width, FitCut cut, const CharAdvance& advance) {
    const Measured m = measure(text, advance);
    const std::size_t n = m.chars();
    const double room = std::isnan(max_width) ? -1.0 : static_cast<double>(max_width);
    std::string out;
    if (m.widths[n] <= room) {
        append_one_line(out, text);
        return out;
    }
    const double mark = width_of(advance, U'\u2026');
    // The width with `keep` characters kept (keep < n): the head, the mark, the tail.
    const auto head_of = [&](std::size_t keep) { return cut == FitCut::End ? keep : (keep + 1) / 2; };
    const auto width_keeping = [&](std::size_t keep) {
        const std::size_t head = head_of(keep);
        const std::size_t tail = keep - head;
        return m.widths[head] + mark + (m.widths[n] - m.widths[n - tail]);
    };
    if (n == 0 || width_keeping(0) > room) return out;
    // The most characters that fit: the width only grows with `keep`.
    std::size_t lo = 0, hi = n - 1;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo + 1) / 2;
        if (width_keeping(mid) <= room) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    std::size_t head = head_of(lo);
    std::size_t tail = lo - head;
    // Blanks beside the mark would only push it away from the words ("bakabilir…").
    const auto blank_at = [&](std::size_t k) {
        const char c = text[m.starts[k]];
        return m.starts[k + 1] == m.starts[k] + 1 && (c == ' ' || line_break_or_tab(static_cast<unsigned char>(c)));
    };
    while (head > 0 && blank_at(head - 1)) --head;
    while (tail > 0 && blank_at(n - tail)) --tail;
    append_one_line(out, text.substr(0, m.starts[head]));
    out += kEllipsis;
    append_one_line(out, text.substr(m.starts[n - tail]));
    return out;
}

}  // namespace app::toolkit
