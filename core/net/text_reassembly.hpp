#pragma once
// Putting a large data-channel text back together. The SCTP stack of this GStreamer hands a text
// larger than its partial-delivery point (about 64 KiB) over in pieces without marking the last
// one. Session texts are JSON values, so the pieces of a large one are joined until the value is
// complete; the sender never sends more than kMaxDataChannelMessage, which bounds the wait.
// Pure code: the channel feeds it from the stack's one delivering thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace core::net {

// Largest text a data channel carries (the SCTP max-message-size both sides announce).
inline constexpr std::size_t kMaxDataChannelMessage = 262'144;

// Below this size a piece is a whole text: the stack only splits texts above it.
inline constexpr std::size_t kPartialPieceMin = 65'536;

struct ReassembledText {
    std::string text;
    bool gave_up = false;  // kMaxDataChannelMessage bytes arrived and the value never completed
};

class TextReassembly {
public:
    // One piece as the stack handed it; a text once one is whole. A piece of kPartialPieceMin
    // bytes or more that opens a JSON object or array and does not close it is held, and so is
    // every following piece until the value closes or the held text reaches the cap.
    std::optional<ReassembledText> push(std::string_view piece);

    // Bytes held for a text not yet whole.
    std::size_t pending() const { return partial_.size(); }

private:
    std::string partial_;
};

// Whether `text` holds one whole JSON object or array (ignoring blanks around it). Strings and
// escapes are followed; anything else is only counted as brackets.
bool json_value_complete(std::string_view text);

}  // namespace core::net
