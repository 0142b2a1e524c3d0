#include "app/theme/soft_wrap.hpp"

#include <algorithm>
#include <cmath>

#include <imgui_internal.h>

#include "base/utf8.hpp"

namespace app::theme {

namespace {

constexpr std::size_t npos = std::string::npos;

float char_width(const toolkit::CharAdvance& advance, char32_t c) {
    const float w = advance(c);
    return std::isfinite(w) && w > 0 ? w : 0.f;
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where the lines of `text` break (text offsets, ascending).
std::vector<std::size_t> break_offsets(std::string_view text, float width, const toolkit::CharAdvance& advance) {
    std::vector<std::size_t> at;
    if (!(width > 0)) return at;
    std::size_t line_start = 0, opportunity = npos, i = 0;
    float line_w = 0, since_opportunity = 0;
    while (i < text.size()) {
        std::size_t j = i;
        const std::optional<char32_t> c = base::next_utf8(text, j);
        const char32_t ch = c ? *c : U'\uFFFD';
        if (ch == U'\n') {
            line_start = j;
            line_w = 0;
            opportunity = npos;
            i = j;
            continue;
        }
        const float w = char_width(advance, ch);
        const bool blank = ch == U' ' || ch == U'\t';
        if (line_w + w > width && i > line_start) {
            if (blank) {
                // A blank past the edge stays at the end of its line.
                at.push_back(j);
                line_start = j;
                line_w = 0;
                opportunity = npos;
                i = j;
            } else if (opportunity != npos) {
                // The word goes to the next line; this character is laid out again there.
                at.push_back(opportunity);
                line_start = opportunity;
                line_w = since_opportunity;
                opportunity = npos;
            } else {
                at.push_back(i);
                line_start = i;
                line_w = 0;
            }
            continue;
        }
        line_w += w;
        since_opportunity += w;
        if (blank) {
            opportunity = j;
            since_opportunity = 0;
        }
        i = j;
    }
    return at;
}

// The place of the first break whose text position is at or after `text_pos` (the text position
// of break k is its offset minus k).
std::size_t first_break_from(const SoftWrapped& w, std::size_t text_pos) {
    std::size_t lo = 0, hi = w.breaks.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (w.breaks[mid] - mid < text_pos) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

}  // namespace

SoftWrapped soft_wrap(std::string_view text, float width, const toolkit::CharAdvance& advance) {
    const std::vector<std::size_t> at = break_offsets(text, width, advance);
    SoftWrapped out;
    out.shown.reserve(text.size() + at.size());
    std::size_t from = 0;
    for (const std::size_t to : at) {
        out.shown += text.substr(from, to - from);
        out.breaks.push_back(out.shown.size());
        out.shown += '\n';
        from = to;
    }
    out.shown += text.substr(from);
    return out;
}

std::string text_of(const SoftWrapped& w) {
    std::string out;
    out.reserve(w.shown.size());
    std::size_t from = 0;
    for (const std::size_t b : w.breaks) {
        out += std::string_view(w.shown).substr(from, b - from);
        from = b + 1;
    }
    out += std::string_view(w.shown).substr(std::min(from, w.shown.size()));
    return out;
}

std::size_t text_position(const SoftWrapped& w, std::size_t shown_pos) {
    const auto before = std::lower_bound(w.breaks.begin(), w.breaks.end(), shown_pos) - w.breaks.begin();
    return shown_pos - static_cast<std::size_t>(before);
}

std::size_t shown_position(const SoftWrapped& w, std::size_t text_pos, bool line_end) {
    const std::size_t k = first_break_from(w, text_pos);
    const bool at_break = k < w.breaks.size() && w.breaks[k] - k == text_pos;
    return text_pos + k + (at_break && !line_end ? 1 : 0);
}

ShownEdit text_after_edit(const SoftWrapped& before, std::string_view after, FieldCaret caret, DeleteKey key) {
    const std::string_view b = before.shown;
    // The changed part ends where the caret stands (what is typed or pasted ends there, a deletion
    // starts there): where equal characters leave the match open, a soft break before the caret is
    // the copy's and a typed line break beside it the text's.
    const std::size_t cursor = std::min(caret.cursor, after.size());
    const std::size_t s_most = std::min(b.size(), after.size() - cursor);
    std::size_t s = 0;
    while (s < s_most && b[b.size() - 1 - s] == after[after.size() - 1 - s]) ++s;
    const std::size_t p_most = std::min(b.size(), after.size()) - s;
    std::size_t p = 0;
    while (p < p_most && b[p] == after[p]) ++p;
    const std::size_t old_end = b.size() - s;
    const std::size_t new_end = after.size() - s;

    // The soft breaks outside the changed part, where they now stand.
    std::vector<std::size_t> kept;
    std::size_t removed = 0;
    for (const std::size_t at : before.breaks) {
        if (at < p) {
            kept.push_back(at);
        } else if (at >= old_end) {
            kept.push_back(at - old_end + new_end);
        } else {
            ++removed;
        }
    }
    ShownEdit e;
    if (key != DeleteKey::None && new_end == p && removed > 0 && old_end - p == removed) {
        // Only a soft break went: the key meant the character beside it.
        e.text = text_of(before);
        std::size_t at = text_position(before, p);
        if (key == DeleteKey::Backward && at > 0) {
            std::size_t from = at - 1;
            while (from > 0 && continuation(e.text[from])) --from;
            e.text.erase(from, at - from);
            at = from;
        } else if (key == DeleteKey::Forward && at < e.text.size()) {
            std::size_t to = at + 1;
            while (to < e.text.size() && continuation(e.text[to])) ++to;
            e.text.erase(at, to - at);
        }
        e.caret = {at, at, at};
        return e;
    }
    const SoftWrapped now{std::string(after), kept};
    e.text = text_of(now);
    e.caret = {text_position(now, caret.cursor), text_position(now, caret.select_start),
               text_position(now, caret.select_end)};
    e.cursor_at_line_end = std::binary_search(kept.begin(), kept.end(), caret.cursor);
    return e;
}

namespace {

// As text_input draws its frame.
constexpr Colour kBorderIdle = rgb(220, 218, 210);
constexpr Colour kBorderHovered = rgb(185, 178, 232);

// The field being edited (one at a time): its shown copy as the field holds it, at which width,
// and the caret the last callback saw.
struct ActiveField {
    ImGuiContext* context = nullptr;
    ImGuiID id = 0;
    SoftWrapped wrapped;
    float width = 0;
    FieldCaret caret;
};

ActiveField& active_field() {
    static ActiveField a;
    return a;
}

// What one frame of the field hands its callback.
struct FrameWrap {
    std::string* buffer = nullptr;      // the field's buffer: the shown copy
    const SoftWrapped* given = nullptr; // the copy the field was given this frame
    float width = 0;
    toolkit::CharAdvance advance;
    std::optional<std::size_t> max_chars;
    std::optional<std::string> text;    // the text after this frame's edit
};

FieldCaret caret_of(const ImGuiInputTextCallbackData* d) {
    return {static_cast<std::size_t>(d->CursorPos), static_cast<std::size_t>(d->SelectionStart),
            static_cast<std::size_t>(d->SelectionEnd)};
}

bool pressed(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key)); }

DeleteKey delete_key() {
    if (pressed(ImGuiKey_Backspace)) return DeleteKey::Backward;
    if (pressed(ImGuiKey_Delete)) return DeleteKey::Forward;
    return DeleteKey::None;
}

// Copy and cut (as the field takes them) put the selection on the clipboard as the text has it.
void copy_as_text(const SoftWrapped& w, FieldCaret c) {
    const ImGuiIO& io = ImGui::GetIO();
    const bool ctrl_only = io.KeyCtrl && !io.KeyAlt && !io.KeyShift && !io.KeySuper;
    const bool shift_only = io.KeyShift && !io.KeyCtrl && !io.KeyAlt && !io.KeySuper;
    const bool copy = (ctrl_only && (pressed(ImGuiKey_C) || pressed(ImGuiKey_Insert) || pressed(ImGuiKey_X))) ||
                      (shift_only && pressed(ImGuiKey_Delete));
    const std::size_t from = std::min(c.select_start, c.select_end), to = std::max(c.select_start, c.select_end);
    if (!copy || from == to || to > w.shown.size()) return;
    const std::string text = text_of(w);
    const std::size_t a = text_position(w, from), b = text_position(w, to);
    ImGui::SetClipboardText(text.substr(a, b - a).c_str());
}

void clear_undo(ImGuiID id) {
    // The field's undo steps are positions in the copy as it was; they would land elsewhere now.
    if (ImGuiInputTextState* st = ImGui::GetInputTextState(id)) {
        st->Stb.undostate.undo_point = 0;
        st->Stb.undostate.undo_char_point = 0;
        st->Stb.undostate.redo_point = STB_TEXTEDIT_UNDOSTATECOUNT;
        st->Stb.undostate.redo_char_point = STB_TEXTEDIT_UNDOCHARCOUNT;
    }
}

void show(ImGuiInputTextCallbackData* d, const SoftWrapped& w, const ShownEdit& e) {
    if (std::string_view(d->Buf, static_cast<std::size_t>(d->BufTextLen)) != w.shown) {
        d->DeleteChars(0, d->BufTextLen);
        d->InsertChars(0, w.shown.data(), w.shown.data() + w.shown.size());
        clear_undo(ImGui::GetActiveID());
    }
    d->CursorPos = static_cast<int>(shown_position(w, e.caret.cursor, e.cursor_at_line_end));
    d->SelectionStart = static_cast<int>(shown_position(w, e.caret.select_start, false));
    d->SelectionEnd = static_cast<int>(shown_position(w, e.caret.select_end, false));
}

void keep_within(ShownEdit& e, std::size_t max_chars) {
    const std::size_t keep = toolkit::prefix_bytes(e.text, max_chars);
    if (keep == e.text.size()) return;
    e.text.resize(keep);
    for (std::size_t* at : {&e.caret.cursor, &e.caret.select_start, &e.caret.select_end}) *at = std::min(*at, keep);
}

int wrap_callback(ImGuiInputTextCallbackData* d) {
    auto* f = static_cast<FrameWrap*>(d->UserData);
    if (d->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        f->buffer->resize(static_cast<std::size_t>(d->BufTextLen));
        d->Buf = f->buffer->data();
        return 0;
    }
    ActiveField& a = active_field();
    const ImGuiID id = ImGui::GetActiveID();
    if (a.context != ImGui::GetCurrentContext() || a.id != id) {
        a = ActiveField{ImGui::GetCurrentContext(), id, *f->given, f->width, caret_of(d)};
    }
    const bool edited = d->EventFlag == ImGuiInputTextFlags_CallbackEdit;
    // A cut has taken the selection out already: it was the one seen last.
    copy_as_text(a.wrapped, edited ? a.caret : caret_of(d));
    std::optional<ShownEdit> e;
    if (edited) {
        e = text_after_edit(a.wrapped, std::string_view(d->Buf, static_cast<std::size_t>(d->BufTextLen)), caret_of(d),
                            delete_key());
    } else if (f->width != a.width) {
        // The same text laid out for the field's new width.
        const FieldCaret c = caret_of(d);
        e = ShownEdit{text_of(a.wrapped),
                      {text_position(a.wrapped, c.cursor), text_position(a.wrapped, c.select_start),
                       text_position(a.wrapped, c.select_end)},
                      std::binary_search(a.wrapped.breaks.begin(), a.wrapped.breaks.end(), c.cursor)};
    }
    if (e) {
        if (f->max_chars) keep_within(*e, *f->max_chars);
        SoftWrapped w = soft_wrap(e->text, f->width, f->advance);
        show(d, w, *e);
        f->text = std::move(e->text);
        a.wrapped = std::move(w);
        a.width = f->width;
    }
    a.caret = caret_of(d);
    return 0;
}

// Each character as the field lays it out: the current font at its size, a carriage return
// taking no room.
toolkit::CharAdvance field_advance() {
    ImFont* font = ImGui::GetFont();
    const float scale = ImGui::GetFontSize() / font->FontSize;
    return [font, scale](char32_t c) -> float {
        if (c == U'\r') return 0;
        const ImWchar w = c <= IM_UNICODE_CODEPOINT_MAX ? static_cast<ImWchar>(c) : IM_UNICODE_CODEPOINT_INVALID;
        return font->GetCharAdvance(w) * scale;
    };
}

}  // namespace

Response wrapped_text_input(std::string_view label, std::string& text, const TextInputStyle& style,
                            std::optional<std::size_t> max_chars) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return {};
    const std::string id = "##" + std::string(label);
    const ImGuiID field = window->GetID(id.c_str());
    const ImGuiStyle& st = ImGui::GetStyle();
    const ImVec2 padding = style.padding.value_or(ImVec2(12, std::max(st.FramePadding.y, (min_widget_height - ImGui::GetFontSize()) * 0.5f)));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, padding);
    ImGui::BeginDisabled(!style.enabled);
    const float width = style.width < 0 ? ImGui::GetContentRegionAvail().x : style.width;
    const float height = style.height > 0 ? style.height : ImGui::GetTextLineHeight() * 3 + 16;

    FrameWrap f;
    f.advance = field_advance();
    // Room for the scroll bar, and for a blank left at a line's end.
    f.width = width - 2 * padding.x - st.ScrollbarSize - f.advance(U' ');
    f.max_chars = max_chars;
    ActiveField& a = active_field();
    const bool editing = ImGui::GetActiveID() == field && a.context == ImGui::GetCurrentContext() && a.id == field;
    if (!editing && a.context == ImGui::GetCurrentContext() && a.id == field) a = ActiveField{};
    const SoftWrapped given = editing ? a.wrapped : soft_wrap(text, f.width, f.advance);
    std::string buffer = given.shown;
    f.buffer = &buffer;
    f.given = &given;
    const std::string hint(style.hint);
    ImGui::InputTextEx(id.c_str(), hint.empty() ? nullptr : hint.c_str(), buffer.data(),
                       static_cast<int>(buffer.capacity()) + 1, ImVec2(width, height),
                       style.flags | ImGuiInputTextFlags_Multiline | ImGuiInputTextFlags_NoHorizontalScroll |
                           ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackEdit |
                           ImGuiInputTextFlags_CallbackAlways,
                       wrap_callback, &f);
    // Escape leaves the field and keeps the text as it was before this frame.
    const bool escape = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
    Response r;
    r.changed = f.text.has_value() && !escape && *f.text != text;
    if (r.changed) text = std::move(*f.text);
    r.hovered = ImGui::IsItemHovered();
    r.active = ImGui::IsItemActive();
    r.min = ImGui::GetItemRectMin();
    r.max = ImGui::GetItemRectMax();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float rounding = st.FrameRounding;
    if (r.active) {
        dl->AddRect(r.min, r.max, ImGui::GetColorU32(palette::accent.vec4()), rounding, 0, 1.5f);
    } else {
        dl->AddRect(ImVec2(r.min.x + 0.5f, r.min.y + 0.5f), ImVec2(r.max.x - 0.5f, r.max.y - 0.5f),
                    ImGui::GetColorU32((r.hovered ? kBorderHovered : kBorderIdle).vec4()), rounding, 0, 1.f);
    }
    ImGui::EndDisabled();
    ImGui::PopStyleVar();
    record_item(label, r.min, r.max, style.enabled);
    return r;
}

}  // namespace app::theme
