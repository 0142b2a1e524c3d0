#pragma once
// Texts that come from outside (the other side of a session, a server, a brand file) can be of any
// length; each is cut to what its place can show before the window keeps or draws it.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace app::toolkit {

// Characters (code points) of UTF-8 text; a byte of a broken sequence counts as one.
std::size_t char_count(std::string_view text);

// Byte length of the prefix of `text` holding at most `max_chars` characters; never ends inside a
// multibyte sequence.
std::size_t prefix_bytes(std::string_view text, std::size_t max_chars);

// `text` when it has at most `max_chars` characters; otherwise its first max_chars - 1 characters
// followed by "…", so the result never holds more than `max_chars` characters.
std::string cap_chars(std::string_view text, std::size_t max_chars);

// The mark that ends (or stands in the middle of) a shortened text.
inline constexpr std::string_view kEllipsis = "…";

// Where a text that is too wide for its place gives way: at its end, or in its middle (its start
// and its end are kept, the larger half from the start, so a file name keeps its extension).
enum class FitCut { End, Middle };

// The width of one character (code point) as it is drawn.
using CharAdvance = std::function<float(char32_t)>;

// `text` as it fits `max_width` on one line, each character as wide as `advance` says: whole when
// it fits; else shortened with kEllipsis where `cut` says, keeping as many characters as fit; empty
// when not even the mark fits (no room, a negative or not-a-number width). Line breaks and tabs are
// shown as blanks. A broken UTF-8 byte counts as one character and is kept as it is.
std::string fit_width(std::string_view text, float max_width, FitCut cut, const CharAdvance& advance);

// Lengths the window keeps of outside texts.
inline constexpr std::size_t kChatLineChars = 2000;    // what the sender's chat field allows
inline constexpr std::size_t kNameChars = 80;          // a brand, team or technician name
inline constexpr std::size_t kNoteChars = 500;         // a customer's note to the technician (the form's limit)
inline constexpr std::size_t kMessageChars = 1000;     // a notice, an error text, the brand's message
inline constexpr std::size_t kLongTextChars = 4000;    // the brand's privacy notice

}  // namespace app::toolkit
