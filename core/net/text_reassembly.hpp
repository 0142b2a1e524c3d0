#pragma once
// Putting a large data-channel text back together. The SCTP stack of this GStreamer hands a text
// larger than its partial-delivery point (about 64 KiB) over in pieces without marking the last
// one. Session texts are JSON values, so the pieces of a large one are joined until the value is
// complete; the sender never sends more than kMaxDataChannelMessage, which bounds the wait.
// Under load the stack may also hand over the small text sent right after a large one before the
// large one's last piece: such a text is held back and given after the large one, in the order
// the sender sent them.
// Pure code: the channel feeds it from the stack's one delivering thread.
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    // One piece as the stack handed it; the next text once one is whole. A piece of
    // kPartialPieceMin bytes or more that opens a JSON object or array and does not close it is
    // held, and so is every following piece until the value closes or the held text reaches the
    // cap. While one is held, a smaller piece that does not close it but is one whole JSON value
    // of its own is a text of its own that waits behind the held one.
    // One piece can make several texts whole: after every push, take() the rest.
    std::optional<ReassembledText> push(std::string_view piece);

    // The next text already whole, in the sender's order; none once all were given.
    std::optional<ReassembledText> take();

    // Bytes held for texts not yet given: the one being joined and those waiting behind it.
    std::size_t pending() const;

private:
    void add(std::string_view piece);
    void finish_partial(bool gave_up);

    std::string partial_;
    std::vector<std::string> behind_;     // whole texts the stack gave before partial_ ended
    std::size_t behind_bytes_ = 0;
    std::deque<ReassembledText> ready_;   // whole, not yet taken
};

// Whether `text` holds one whole JSON object or array (ignoring blanks around it). Strings and
// escapes are followed; anything else is only counted as brackets.
bool json_value_complete(std::string_view text);

}  // namespace core::net
