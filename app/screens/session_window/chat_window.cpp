/*
 * Draws one chat conversation with ImGui, anew in each frame: a header, a scrolling list of
 * bubbles and an input pill with a send button. chat_window stacks the three parts and gives the
 * list the height that the other two leave. The list has the bubbles measured into chat.layout,
 * then draws those in view from the sizes kept there. The input row edits chat.input in place and
 * reports when it is to be sent; chat_window then moves the trimmed text into the conversation and
 * out to the caller. All of it has to run inside an open ImGui window.
 */
#include "app/screens/session_window/chat_window.hpp"

#include <algorithm>
#include <string_view>

#include <imgui_internal.h>

#include "app/sessions/chat_layout.hpp"
#include "app/sessions/view_logic.hpp"
#include "app/theme/theme.hpp"
#include "app/theme/widgets.hpp"

namespace app::session_ui {

namespace {

namespace palette = theme::palette;
using theme::Family;

constexpr float margin = 16;
constexpr float bubble_text_size = 14;
constexpr float send_size = 34;
// 16 + 4 + 34 + 4 = 58: the margin below the pill, and the pill's padding above and below the send
// button. Changing one of these sizes alone stops the build until kChatInputFoot follows.
static_assert(margin + 4 + send_size + 4 == kChatInputFoot);
// ImGui hides what follows "##" and uses it for the ID only. The same string goes to GetID and to
// the field, so both mean the same widget.
const char* const input_label = "##chat_message";
// The first line of a conversation that has lost its oldest lines.
const char* const kOlderLinesDropped = "Eski mesajlar kaldırıldı.";

// Goes clockwise from the left end of the top-left arc; ImGui joins the four arcs with straight
// edges, and y grows downwards, so pi to 1.5 pi is the top-left quarter. The path stays pending in
// the draw list, and the caller has to fill it before building another.
void bubble_path(ImDrawList* dl, ImVec2 a, ImVec2 b, const BubbleCorners& c) {
    constexpr float pi = 3.14159265358979f;
    dl->PathClear();
    dl->PathArcTo(ImVec2(a.x + c.top_left, a.y + c.top_left), c.top_left, pi, 1.5f * pi);
    dl->PathArcTo(ImVec2(b.x - c.top_right, a.y + c.top_right), c.top_right, 1.5f * pi, 2 * pi);
    dl->PathArcTo(ImVec2(b.x - c.bottom_right, b.y - c.bottom_right), c.bottom_right, 0, 0.5f * pi);
    dl->PathArcTo(ImVec2(a.x + c.bottom_left, b.y - c.bottom_left), c.bottom_left, 0.5f * pi, pi);
}

// The bubble's text as drawn: characters the fonts have, wrapped within the bubble's margins.
struct BubbleText {
    theme::FontRef font;
    float max_width = 0;
    // Width for the text alone: the bubble's limit less 12 points of padding on each side.
    float wrap = 0;
};

// A list 200 wide gives bubbles of at most 164 and text wrapped at 140. The floor of 1 matters for
// very narrow lists, since ImGui takes a wrap width of 0 or less as no wrapping at all.
BubbleText bubble_text(float list_width) {
    BubbleText t{theme::font(Family::Proportional, bubble_text_size), 0.82f * list_width, 0};
    t.wrap = std::max(1.0f, t.max_width - 24);
    return t;
}

// Has to use the same filtered text, font and wrap width as draw_bubble, or the drawn text would
// not fit the size stored in the layout. The 24 and 16 added are twice the offsets of 12 and 8 at
// which draw_bubble places the text.
BubbleSize measure_bubble(const ChatLine& line, const BubbleText& t) {
    const std::string text = bmp_only(line.text);
    const ImVec2 ts = t.font.font->CalcTextSizeA(t.font.size, t.wrap, t.wrap, text.data(), text.data() + text.size());
    return {std::min(t.max_width, ts.x + 24), ts.y + 16};
}

void draw_bubble(const ChatLine& line, BubbleSize size, const BubbleText& t, float list_width) {
    const ImVec2 cursor = ImGui::GetCursorScreenPos();
    // One's own bubbles end at the right edge: in a list 200 wide, a bubble of 120 starts 80
    // points in.
    const float x = line.mine ? cursor.x + list_width - size.width : cursor.x;
    const ImVec2 a(x, cursor.y);
    const ImVec2 b(x + size.width, cursor.y + size.height);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    bubble_path(dl, a, b, bubble_corners(line.mine));
    dl->PathFillConvex(line.mine ? palette::accent.u32() : palette::soft.u32());
    const ImU32 ink = line.mine ? palette::white.u32() : palette::ink.u32();
    theme::draw_text(dl, t.font, ImVec2(a.x + 12, a.y + 8), ink, bmp_only(line.text), t.wrap);
    // Draw list calls do not move ImGui's cursor, so this item takes up the bubble's height. It
    // spans the whole list width, whichever side the bubble is on.
    ImGui::Dummy(ImVec2(list_width, size.height));
    theme::record_item(line.text, a, b);
}

void centred_muted(const char* text, float width) {
    const theme::FontRef f = theme::font(Family::Proportional, 13);
    const ImVec2 ts = theme::text_size(f, text);
    // Text wider than the list starts at the left edge instead of being pushed out past it.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (width - ts.x) / 2));
    theme::label(theme::RichText{text, Family::Proportional, 13.0f, palette::muted});
}

// Only the bubbles in view are drawn; the space of the others is left empty, so the list scrolls
// over the whole conversation.
void bubbles(ChatState& chat, float width) {
    const BubbleText t = bubble_text(width);
    // Must come before the layout is read: the loop below takes widths[i] and heights[i] for each
    // line it draws.
    update_layout(chat, width, [&](const ChatLine& line) { return measure_bubble(line, t); });
    const ChatLayout& layout = chat.layout;
    // The cursor position counts from the top of the scrolled content, so `start` is what lies
    // above the first bubble, such as the notice about dropped lines. With start 20, a scroll of
    // 100 and a window 300 high, the bubbles between 80 and 380 are in view.
    const float start = ImGui::GetCursorPosY();
    const double scroll = ImGui::GetScrollY() - start;
    const VisibleBubbles shown = visible_bubbles(layout, scroll, scroll + ImGui::GetWindowHeight());
    const std::size_t n = chat.lines.size();
    // ImGui adds the item spacing, set to kBubbleGap by message_list, after this spacer. If the
    // gap were 8 and the first shown bubble began at 400, the spacer would be 392 and the spacing
    // would supply the rest.
    if (shown.first > 0) ImGui::Dummy(ImVec2(width, static_cast<float>(bubble_top(layout, shown.first) - kBubbleGap)));
    for (std::size_t i = shown.first; i < shown.last; ++i) {
        draw_bubble(chat.lines[i], BubbleSize{layout.widths[i], layout.heights[i]}, t, width);
    }
    if (shown.last < n) {
        // The position is set from the layout rather than from where the drawn items ended, so the
        // content always ends at bubbles_height and the scroll range does not depend on which
        // bubbles are in view.
        ImGui::SetCursorPosY(start + static_cast<float>(bubble_top(layout, shown.last)));
        ImGui::Dummy(ImVec2(width, static_cast<float>(bubbles_height(layout) - bubble_top(layout, shown.last))));
    }
}

void message_list(ChatState& chat, float height) {
    ImGui::BeginChild("chat_lines", ImVec2(0, height), false);
    const float width = ImGui::GetContentRegionAvail().x;
    // A conversation that has lost lines is not shown as empty, even with no line left in it.
    if (chat.lines.empty() && chat.dropped == 0) {
        ImGui::Dummy(ImVec2(0, 40));
        centred_muted("Henüz mesaj yok.", width);
    } else {
        // The offsets worked out in bubbles() hold only with exactly this spacing after each item;
        // chat_window has set it to 0 for its own parts.
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, kBubbleGap));
        if (chat.dropped > 0) centred_muted(kOlderLinesDropped, width);
        bubbles(chat, width);
        ImGui::PopStyleVar();
    }
    // Keeps to the bottom as lines arrive unless the user has scrolled up.
    if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1) ImGui::SetScrollHereY(1.0f);
    ImGui::EndChild();
}

// Reaches input_callback through ImGui's user data pointer, so it has to live until the text field
// call returns.
struct LimitData {
    std::string* text;
};

// Keeps the std::string in step with ImGui's buffer and cuts what passes the character limit.
int input_callback(ImGuiInputTextCallbackData* data) {
    auto* d = static_cast<LimitData*>(data->UserData);
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        // ImGui asks for room for BufTextLen bytes. Resizing may move the string's storage, so the
        // buffer pointer has to be set again afterwards.
        d->text->resize(static_cast<std::size_t>(data->BufTextLen));
        data->Buf = d->text->data();
    } else if (data->EventFlag == ImGuiInputTextFlags_CallbackEdit) {
        const std::string_view all(data->Buf, static_cast<std::size_t>(data->BufTextLen));
        // The limit is applied by clip_chars, while DeleteChars works on bytes: if 10 of 12 bytes
        // are kept, 2 are deleted from position 10. Going through DeleteChars keeps ImGui's own
        // length and cursor right.
        const std::size_t keep = clip_chars(all, chat_limit).size();
        if (keep < all.size()) data->DeleteChars(static_cast<int>(keep), data->BufTextLen - static_cast<int>(keep));
    }
    return 0;
}

void send_arrow(ImDrawList* dl, ImVec2 c) {
    const ImU32 white = palette::white.u32();
    dl->AddLine(ImVec2(c.x, c.y + 6), ImVec2(c.x, c.y - 6), white, 2);
    const ImVec2 head[] = {ImVec2(c.x - 5, c.y - 1), ImVec2(c.x, c.y - 6), ImVec2(c.x + 5, c.y - 1)};
    dl->AddPolyline(head, 3, white, 0, 2);
}

// The input row of `row_width` at the cursor; true when a message is to be sent.
bool input_row(ChatState& chat, float row_width) {
    // A text that trims to nothing leaves the button grey and is not sent, by click or by Enter.
    const bool has_text = !trim_message(chat.input).empty();
    const ImVec2 row = ImGui::GetCursorScreenPos();
    // 44 is the 34 of the button and a gap of 10: in a row of 250 the field is 206 wide and the
    // button starts at 216. The floor of 1 avoids zero and negative widths, which have other
    // meanings in ImGui.
    ImGui::SetNextItemWidth(std::max(1.0f, row_width - 44));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
    // Makes the field as high as the button: a font of 14 gets 10 points above and below, 34 in
    // all.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, (send_size - ImGui::GetFontSize()) / 2));
    LimitData data{&chat.input};
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID refocus = ImGui::GetID("chat_refocus");
    // The flag is set by a send in an earlier frame and cleared here, so the focus is taken once.
    // SetKeyboardFocusHere acts on the next widget, so it has to stand before the field.
    if (storage->GetBool(refocus, false)) {
        storage->SetBool(refocus, false);
        ImGui::SetKeyboardFocusHere();
    }
    // After a long message is sent, the emptied field would keep that text's scroll.
    theme::show_hint_from_start(ImGui::GetID(input_label), chat.input);
    // The string holds capacity() characters and a terminator, hence the + 1. Text beyond that
    // makes ImGui call input_callback, which enlarges the string.
    ImGui::InputTextWithHint(input_label, "Mesaj yazın", chat.input.data(), chat.input.capacity() + 1,
                             ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackEdit, input_callback,
                             &data);
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(3);
    // Enter ends the editing of a single-line field, but so does a click elsewhere, so the key is
    // tested too, without key repeat. IsItemDeactivated is about the last item and must be asked
    // before the send button is added.
    const bool enter = ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false);
    theme::record_item("Mesaj yazın", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());

    const ImVec2 at(row.x + row_width - send_size, row.y);
    ImGui::SetCursorScreenPos(at);
    const bool clicked = ImGui::InvisibleButton("##chat_send", ImVec2(send_size, send_size));
    if (ImGui::IsItemHovered()) {
        theme::tooltip("Gönder");
    }
    theme::record_item("Gönder", at, ImVec2(at.x + send_size, at.y + send_size));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 c(at.x + send_size / 2, at.y + send_size / 2);
    dl->AddCircleFilled(c, 17, has_text ? palette::accent.u32() : palette::border.u32(), 32);
    send_arrow(dl, c);

    const bool send = has_text && (clicked || enter);
    // Back into the field for the next message, from the next frame on; what is typed meanwhile
    // waits for it.
    if (send) storage->SetBool(refocus, true);
    return send;
}

void header(ChatState& chat) {
    const float width = ImGui::GetContentRegionAvail().x;
    const float top = ImGui::GetCursorPosY();
    theme::label(theme::RichText{"Sohbet", theme::bold_family(), 17.0f, palette::ink});
    const theme::FontRef f = theme::font(Family::Proportional, 18);
    const ImVec2 ts = theme::text_size(f, "×");
    // The title has moved the cursor to the next line, so this goes back up to its row. The 8 is
    // the button's horizontal padding of 4 on both sides: at a width of 268, a sign 10 wide starts
    // at 250 and the button ends at the right edge.
    ImGui::SetCursorPos(ImVec2(ImGui::GetCursorPosX() + width - ts.x - 8, top - 4));
    theme::ButtonStyle close;
    close.fill = theme::Colour{0, 0, 0, 0};
    close.border = theme::Colour{0, 0, 0, 0};
    close.text = palette::muted;
    close.text_size = 18;
    close.min_height = 0;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, 2));
    const theme::Response r = theme::button("×##chat_close", close);
    ImGui::PopStyleVar();
    if (r.hovered) {
        theme::tooltip("Kapat");
    }
    // The rest of the window is still drawn in this frame; chat_panel leaves it out from the next
    // one.
    if (r.clicked) chat.open = false;
}

}  // namespace

BubbleCorners bubble_corners(bool mine) {
    BubbleCorners c;
    if (mine) {
        c.bottom_right = 4;
    } else {
        c.bottom_left = 4;
    }
    return c;
}

bool text_field_has_keyboard() {
    const ImGuiContext& g = *GImGui;
    // With nothing active ActiveId is 0, and so may be the text state's ID; without the first test
    // the two would match. This also catches a field activated in the current frame, before ImGui
    // updates WantTextInput at the start of the next.
    const bool active_field = g.ActiveId != 0 && g.InputTextState.ID == g.ActiveId;
    return active_field || ImGui::GetIO().WantTextInput;
}

void chat_window(ChatState& chat, std::optional<std::string>& send) {
    // Padding is read when the child begins and popped right after, so the list's child does not
    // inherit it. A child without a border ignores it unless AlwaysUseWindowPadding is given.
    // Scrolling is off here because the list scrolls by itself.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin, margin));
    ImGui::BeginChild("chat_inner", ImVec2(0, 0), false,
                      ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar |
                          ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar();
    // The gaps below are the only space between the parts.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    header(chat);
    ImGui::Dummy(ImVec2(0, 10));
    // Below the list come a gap of 8 and the box of 42, and 2 points stay spare: with 600 left,
    // the list gets 548.
    const float list_height = std::max(0.0f, ImGui::GetContentRegionAvail().y - 52);
    message_list(chat, list_height);
    ImGui::Dummy(ImVec2(0, 8));

    // The input box: its content first, then the pill behind it on the lower draw channel.
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Channel 1 is painted over channel 0 whatever the order of the calls. The merge has to come
    // before the child ends.
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
    const ImVec2 box_min = ImGui::GetCursorScreenPos();
    const float box_width = ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorScreenPos(ImVec2(box_min.x + 14, box_min.y + 4));
    // 18 is the inset of 14 on the left and 4 on the right: a box of 268 gives a row of 250, and
    // the button ends 4 points before the box does.
    const bool do_send = input_row(chat, std::max(44.0f, box_width - 18));
    const ImVec2 box_max(box_min.x + box_width, box_min.y + 4 + send_size + 4);
    dl->ChannelsSetCurrent(0);
    dl->AddRectFilled(box_min, box_max, palette::soft.u32(), 22);
    dl->AddRect(box_min, box_max, palette::border.u32(), 22, 0, 1);
    dl->ChannelsMerge();
    // The input row leaves the cursor at its own last item, so the whole box is reserved again
    // from its corner.
    ImGui::SetCursorScreenPos(box_min);
    ImGui::Dummy(ImVec2(box_width, box_max.y - box_min.y));

    if (do_send) {
        // The trimmed copy is taken before the input is cleared, and the line is appended before
        // the text is moved out, as a moved-from string no longer has dependable content.
        std::string text = trim_message(chat.input);
        chat.input.clear();
        chat.append(ChatLine{true, text});
        send = std::move(text);
    }
    ImGui::PopStyleVar();
    ImGui::EndChild();
}

}  // namespace app::session_ui
