#include "app/screens/session_window/view_parts.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "app/sessions/view_logic.hpp"
#include "app/theme/widgets.hpp"

namespace app::session_ui {

namespace {

namespace palette = theme::palette;
using theme::Family;

constexpr theme::Colour status_secondary = theme::rgb(169, 177, 189);

ImVec2 wrapped_size(theme::FontRef f, std::string_view text, float wrap) {
    return f.font->CalcTextSizeA(f.size, FLT_MAX, wrap, text.data(), text.data() + text.size());
}

void draw_wrapped(ImDrawList* dl, theme::FontRef f, ImVec2 at, ImU32 colour, std::string_view text, float wrap) {
    theme::draw_text(dl, f, at, colour, text, wrap);
}

void spinner(ImDrawList* dl, ImVec2 centre, double t) {
    for (int i = 0; i < 8; ++i) {
        const float angle = static_cast<float>(i) / 8.0f * 2.0f * 3.14159265358979f;
        const ImVec2 p(centre.x + 16 * std::cos(angle), centre.y + 16 * std::sin(angle));
        const float opacity = spinner_dot_opacity(i, t);
        dl->AddCircleFilled(p, 3, IM_COL32(255, 255, 255, static_cast<int>(std::lround(opacity * 255))), 12);
    }
}

// One item centred horizontally in a region of `width` starting at `left`.
void centre_next(float left, float width, float item_width) {
    ImGui::SetCursorScreenPos(ImVec2(left + std::max(0.0f, (width - item_width) / 2), ImGui::GetCursorScreenPos().y));
}

}  // namespace

float spinner_dot_opacity(int i, double t) {
    const double x = t * 1.2 - i * 0.125;
    const double f = x - std::floor(x);
    return static_cast<float>(1.0 - 0.85 * f);
}

bool progress_card(const keys::PictureRect& r, std::string_view seed, std::string_view title, std::string_view status) {
    constexpr float w = 360, h = 300;
    const float left = r.left + (r.width - w) / 2;
    const float top = r.top + (r.height - h) / 2;
    ImGui::SetCursorScreenPos(ImVec2(left, top));
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 6));

    centre_next(left, w, 72);
    theme::avatar(72, seed, title);
    ImGui::Dummy(ImVec2(0, 6));

    const std::string name = bmp_only(title);
    const theme::FontRef name_font = theme::font(theme::bold_family(), 22);
    centre_next(left, w, std::min(w, theme::text_size(name_font, name).x));
    theme::label(theme::RichText{name, theme::bold_family(), 22.0f, palette::white});

    const theme::FontRef status_font = theme::font(Family::Proportional, 14);
    centre_next(left, w, theme::text_size(status_font, status).x);
    theme::label(theme::RichText{std::string(status), Family::Proportional, 14.0f, status_secondary});

    centre_next(left, w, 60);
    const ImVec2 sp = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(60, 60));
    spinner(ImGui::GetWindowDrawList(), ImVec2(sp.x + 30, sp.y + 30), ImGui::GetTime());

    centre_next(left, w, 140);
    theme::ButtonStyle cancel;
    cancel.fill = theme::white_alpha(18);
    cancel.border = theme::white_alpha(40);
    cancel.text = palette::white;
    cancel.rounding = 19;
    cancel.width = 140;
    cancel.min_height = 38;
    const bool clicked = theme::button("Vazgeç", cancel).clicked;

    ImGui::PopStyleVar();
    ImGui::EndGroup();
    return clicked;
}

TransferStatus transfer_status(const TransferRow& row) {
    return std::visit(
        [&](const auto& s) -> TransferStatus {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, transfer_state::InProgress>) {
                return {row.incoming ? "Alınıyor…" : "Gönderiliyor", palette::accent};
            } else if constexpr (std::is_same_v<T, transfer_state::Done>) {
                return {row.incoming ? "İndirilenler klasörüne kaydedildi" : "Gönderildi", palette::green};
            } else {
                static_assert(std::is_same_v<T, transfer_state::Failed>);
                return {fmt::format("{}: {}", "Gönderilemedi", s.message), palette::danger};
            }
        },
        row.state);
}

float transfer_fraction(const TransferRow& row) {
    if (row.total == 0) return 0;
    return static_cast<float>(std::min(1.0, static_cast<double>(row.sent) / static_cast<double>(row.total)));
}

// One line of a row at `at`, as `shown` says, recorded as drawn.
void row_text(ImDrawList* dl, theme::FontRef f, ImVec2 at, ImU32 colour, const std::string& shown) {
    theme::draw_text(dl, f, at, colour, shown);
    const ImVec2 ts = theme::text_size(f, shown);
    theme::record_item(shown, at, ImVec2(at.x + ts.x, at.y + ts.y));
}

void transfer_rows(const std::vector<TransferRow>& rows, const keys::PictureRect& r, const keys::PictureRect& room,
                   float foot) {
    // 300 points wide, narrower in a view that leaves less beside its 12-point margins. A view
    // narrower than the bar's 96 points and those margins (the chat panel has taken the window)
    // would let the rows finish unseen: they stand over what lies beside it instead.
    constexpr float least = 96, most = 300, margins = 24 + 24;
    const bool beyond_view = r.width - margins < least;
    const float row_width = std::clamp((beyond_view ? room.right() - r.left : r.width) - margins, least, most);
    const float bottom = beyond_view ? std::min(r.bottom(), room.bottom() - foot) : r.bottom();
    const float n = static_cast<float>(rows.size());
    ImGui::SetNextWindowPos(ImVec2(r.left + 12, bottom - 58 * n - 12));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 4));
    // Over the chat panel the rows let the pointer through: its field stays usable beneath them.
    ImGui::Begin("transfers", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoBackground |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                     ImGuiWindowFlags_NoMove | (beyond_view ? ImGuiWindowFlags_NoInputs : 0));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const theme::FontRef name_font = theme::font(theme::bold_family(), theme::body_size);
    const theme::FontRef small = theme::font(Family::Proportional, 13);
    for (const TransferRow& row : rows) {
        const ImVec2 box_min = ImGui::GetCursorScreenPos();
        const ImVec2 inner(box_min.x + 12, box_min.y + 8);
        float y = inner.y;
        dl->ChannelsSplit(2);
        dl->ChannelsSetCurrent(1);
        // The name as the host gave it, shortened in its middle so that its extension stays.
        row_text(dl, name_font, ImVec2(inner.x, y), palette::ink.u32(),
                 theme::fit_middle(name_font, bmp_only(row.name), row_width));
        y += name_font.size + 4;
        if (!row.incoming && std::holds_alternative<transfer_state::InProgress>(row.state)) {
            dl->AddRectFilled(ImVec2(inner.x, y), ImVec2(inner.x + row_width, y + 6), palette::border.u32(), 3);
            dl->AddRectFilled(ImVec2(inner.x, y), ImVec2(inner.x + row_width * transfer_fraction(row), y + 6),
                              palette::accent.u32(), 3);
            y += 6 + 4;
        }
        const TransferStatus status = transfer_status(row);
        row_text(dl, small, ImVec2(inner.x, y), status.colour.u32(), theme::fit_end(small, bmp_only(status.text), row_width));
        y += small.size;
        const ImVec2 box_max(inner.x + row_width + 12, y + 8);
        dl->ChannelsSetCurrent(0);
        dl->AddRectFilled(box_min, box_max, palette::white.u32(), 8);
        dl->AddRect(box_min, box_max, palette::border.u32(), 8, 0, 1);
        dl->ChannelsMerge();
        ImGui::Dummy(ImVec2(box_max.x - box_min.x, box_max.y - box_min.y));
    }
    ImGui::End();
    ImGui::PopStyleVar(3);
}

void notice_pill(const keys::PictureRect& r, const keys::PictureRect& room, std::string_view text) {
    const std::string shown = bmp_only(text);
    const theme::FontRef f = theme::font(Family::Proportional, 14);
    // A view too narrow for a line of text (the chat panel has taken the window) would put the
    // pill half outside the window: it stands over what lies beside the view, on the window.
    constexpr float least = 96, margins = 80;
    const keys::PictureRect& on = r.width - margins < least ? room : r;
    const float wrap = std::max(1.0f, on.width - margins);
    const ImVec2 ts = wrapped_size(f, shown, wrap);
    const ImVec2 size(ts.x + 28, ts.y + 16);
    const float left = std::clamp(on.left + (on.width - size.x) / 2, room.left, std::max(room.left, room.right() - size.x));
    // Centred 36 points below the view's top; a pill of several lines does not climb over the tabs.
    const float top = std::max(r.top + 8, r.top + 36 - size.y / 2);
    const ImVec2 a(left, top);
    const ImVec2 b(a.x + size.x, a.y + size.y);
    // A window of its own, a point larger than the pill for its smoothed edge: the view's own
    // window clips to the view. It lets the pointer through to what lies beneath.
    ImGui::SetNextWindowPos(ImVec2(a.x - 1, a.y - 1));
    ImGui::SetNextWindowSize(ImVec2(size.x + 2, size.y + 2));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
    ImGui::Begin("notice", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoInputs);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(a, b, IM_COL32(0, 0, 0, 190), 12);
    draw_wrapped(dl, f, ImVec2(a.x + 14, a.y + 8), palette::white.u32(), shown, wrap);
    theme::record_item(text, a, b);
    ImGui::End();
    ImGui::PopStyleVar(3);
}

void centred_text(ImDrawList* dl, const keys::PictureRect& r, std::string_view text, float size) {
    const theme::FontRef f = theme::font(Family::Proportional, size);
    const float wrap = std::max(1.0f, r.width - 40);
    const ImVec2 ts = wrapped_size(f, text, wrap);
    draw_wrapped(dl, f, ImVec2(r.left + (r.width - ts.x) / 2, r.top + (r.height - ts.y) / 2), palette::white.u32(), text,
                 wrap);
    theme::record_item(text, ImVec2(r.left, r.top), ImVec2(r.right(), r.bottom()));
}

}  // namespace app::session_ui
