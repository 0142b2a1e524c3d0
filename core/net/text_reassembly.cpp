#include "core/net/text_reassembly.hpp"

#include <utility>

namespace core::net {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool looks_like_json_start(std::string_view text) {
    for (char c : text) {
        if (blank(c)) continue;
        return c == '{' || c == '[';
    }
    return false;
}

// The offset just past the first JSON object or array's closing bracket; none while it is open.
std::optional<std::size_t> json_value_end(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    bool escape = false;
    bool started = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escape) {
                escape = false;
            } else if (c == '\\') {
                escape = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
            started = true;
        } else if (c == '}' || c == ']') {
            if (--depth == 0 && started) return i + 1;
        }
    }
    return std::nullopt;
}

// Exactly one object or array, blanks around it aside.
bool one_json_value(std::string_view text) {
    if (!looks_like_json_start(text)) return false;
    const auto end = json_value_end(text);
    if (!end) return false;
    for (std::size_t i = *end; i < text.size(); ++i) {
        if (!blank(text[i])) return false;
    }
    return true;
}

}  // namespace

bool json_value_complete(std::string_view text) { return json_value_end(text).has_value(); }

std::optional<ReassembledText> TextReassembly::push(std::string_view piece) {
    add(piece);
    return take();
}

std::optional<ReassembledText> TextReassembly::take() {
    if (ready_.empty()) return std::nullopt;
    auto out = std::move(ready_.front());
    ready_.pop_front();
    return out;
}

std::size_t TextReassembly::pending() const { return partial_.size() + behind_bytes_; }

void TextReassembly::add(std::string_view piece) {
    if (partial_.empty()) {
        if (piece.size() < kPartialPieceMin || !looks_like_json_start(piece) || json_value_complete(piece)) {
            ready_.push_back(ReassembledText{std::string(piece)});
            return;
        }
        partial_.assign(piece);
        return;
    }
    const std::size_t before = partial_.size();
    partial_.append(piece);
    if (json_value_complete(partial_)) {
        finish_partial(false);
        return;
    }
    // The stack's pieces of one text are at least kPartialPieceMin long but for its last one, and
    // a last one closes the value: a small whole value that does not is a later text.
    if (piece.size() < kPartialPieceMin && one_json_value(piece)) {
        partial_.resize(before);
        behind_.emplace_back(piece);
        behind_bytes_ += piece.size();
    }
    if (partial_.size() + behind_bytes_ >= kMaxDataChannelMessage) finish_partial(true);
}

void TextReassembly::finish_partial(bool gave_up) {
    ready_.push_back(ReassembledText{std::exchange(partial_, {}), gave_up});
    for (auto& t : behind_) ready_.push_back(ReassembledText{std::move(t)});
    behind_.clear();
    behind_bytes_ = 0;
}

}  // namespace core::net
