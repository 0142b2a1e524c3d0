#pragma once
// A multi-line text field whose lines wrap at its width. ImGui 1.86 does not wrap the text of a
// multi-line field, so the field edits a shown copy of the text that has soft line breaks where its
// lines end. Every edit of the copy is taken back into the text, which never holds a soft break,
// and the copy is laid out again; the caret and the selection keep their place in the text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/theme/widgets.hpp"
#include "app/toolkit/text_bounds.hpp"

namespace app::theme {

// The shown copy of a text: the text with a line break inserted at each offset of `breaks`
// (offsets in `shown`, ascending, each the place of a '\n' that the text does not have).
struct SoftWrapped {
    std::string shown;
    std::vector<std::size_t> breaks;
    friend bool operator==(const SoftWrapped&, const SoftWrapped&) = default;
};

// Breaks the lines of `text` so that none is wider than `width`: after the last blank that fits, or
// inside a word longer than a line; a blank that does not fit stays at the end of its line. Line
// breaks of the text stay as they are. No width (0, negative, not a number): nothing is broken.
SoftWrapped soft_wrap(std::string_view text, float width, const toolkit::CharAdvance& advance);

// The text of a shown copy, and positions (byte offsets) of the copy in the text and back. Both
// sides of a soft break are the same place in the text; `line_end` picks the one before it.
std::string text_of(const SoftWrapped& w);
std::size_t text_position(const SoftWrapped& w, std::size_t shown_pos);
std::size_t shown_position(const SoftWrapped& w, std::size_t text_pos, bool line_end);

// Which key deleted in the frame: a deletion of a soft break alone deletes the character of the
// text on that side of it.
enum class DeleteKey { None, Backward, Forward };

// The field's caret and selection (byte offsets).
struct FieldCaret {
    std::size_t cursor = 0, select_start = 0, select_end = 0;
};

struct ShownEdit {
    std::string text;
    FieldCaret caret;                   // in the text
    bool cursor_at_line_end = false;    // the caret stood before a soft break
};

// What the text becomes when the field has turned `before.shown` into `after`, the caret given in
// `after`: the soft breaks of `before` that the edit did not touch are taken out, everything else
// is the text's, typed or pasted line breaks too.
ShownEdit text_after_edit(const SoftWrapped& before, std::string_view after, FieldCaret caret, DeleteKey key);

// A multi-line field whose lines wrap, at most `max_chars` characters, drawn as text_input draws
// one (TextInputStyle's hint, padding, width, height, enabled and extra flags; `multiline` is
// implied, a focus request is not taken). Escape leaves the field and keeps its text. The label
// names the field as text_input's does.
Response wrapped_text_input(std::string_view label, std::string& text, const TextInputStyle& style,
                            std::optional<std::size_t> max_chars = std::nullopt);

}  // namespace app::theme
