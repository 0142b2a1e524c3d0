#include "core/net/text_reassembly.hpp"

#include <utility>

namespace core::net {

namespace {

bool looks_like_json_start(std::string_view text) {
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        return c == '{' || c == '[';
    }
    return false;
}

}  // namespace

bool json_value_complete(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    bool escape = false;
    bool started = false;
    for (char c : text) {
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
            if (--depth == 0 && started) return true;
        }
    }
    return false;
}

std::optional<ReassembledText> TextReassembly::push(std::string_view piece) {
    if (partial_.empty()) {
        if (piece.size() < kPartialPieceMin || !looks_like_json_start(piece) || json_value_complete(piece)) {
            return ReassembledText{std::string(piece)};
        }
        partial_.assign(piece);
        return std::nullopt;
    }
    partial_.append(piece);
    if (json_value_complete(partial_)) return ReassembledText{std::exchange(partial_, {})};
    if (partial_.size() >= kMaxDataChannelMessage) return ReassembledText{std::exchange(partial_, {}), true};
    return std::nullopt;
}

}  // namespace core::net
