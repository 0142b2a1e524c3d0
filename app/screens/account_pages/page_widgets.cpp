/*
 * Small ImGui helpers shared by the account pages: text in the theme's fonts, layout measures,
 * button styles, a right-click delete menu and upper-casing through ICU.
 */
#include "app/screens/account_pages/page_widgets.hpp"

#include <algorithm>

#include <imgui_internal.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace app::account_ui {

theme::RichText styled(std::string_view text, float size, theme::Colour colour, bool bold) {
    return theme::RichText{std::string(text), bold ? theme::bold_family() : theme::Family::Proportional, size, colour};
}

void text_line(std::string_view text, float size, theme::Colour colour, bool bold) {
    theme::label(styled(text, size, colour, bold));
}

void mono_line(std::string_view text, float size, theme::Colour colour) {
    theme::label(theme::RichText{std::string(text), theme::Family::Mono, size, colour});
}

void wrapped_text(std::string_view text, float size, theme::Colour colour, bool bold) {
    theme::wrapped_label(styled(text, size, colour, bold));
}

void space(float points) { ImGui::Dummy(ImVec2(0, points)); }

float available_width() { return ImGui::GetContentRegionAvail().x; }

// Call it between two items: it stays on the line of the previous one and moves the next to the
// right edge. With the edge at 400 and a width of 90 the cursor goes to 310, but if it already
// stands at 350 it stays there, so items never overlap.
void align_right(float width) {
    ImGui::SameLine();
    const float right = ImGui::GetContentRegionMax().x;
    const float x = std::max(ImGui::GetCursorPosX(), right - width);
    ImGui::SetCursorPosX(x);
}

float button_width(std::string_view label, const theme::ButtonStyle& style) {
    // Zero and negative widths, such as the -1 of full-width buttons, are not sizes, so the text
    // is measured instead.
    if (style.width > 0) return style.width;
    const auto pos = label.find("##");
    // Drops the ID part that ImGui does not draw: "Ekle##group" is measured as "Ekle".
    const std::string_view text = pos == std::string_view::npos ? label : label.substr(0, pos);
    return theme::text_size(theme::font(style.family, style.text_size), text).x + ImGui::GetStyle().FramePadding.x * 2;
}

// True only in the frame in which the menu's item is clicked. The popup's name is resolved on the
// current ID stack, so callers that draw many rows must push a row ID first.
bool delete_menu(std::string_view id, ImVec2 min, ImVec2 max) {
    const std::string popup(id);
    // An open popup would normally block hovering; this flag lets a right click on another row
    // open that row's menu straight away.
    if (ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByPopup | ImGuiHoveredFlags_ChildWindows) &&
        ImGui::IsMouseHoveringRect(min, max) && ImGui::IsMouseReleased(ImGuiMouseButton_Right))
        ImGui::OpenPopup(popup.c_str());
    bool chosen = false;
    if (ImGui::BeginPopup(popup.c_str())) {
        const theme::Response r = theme::selectable("Sil", false, ImVec2(120, 0));
        if (r.clicked) {
            chosen = true;
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
    return chosen;
}

theme::ButtonStyle accent_style(float width, float min_height) {
    theme::ButtonStyle s;
    s.fill = theme::palette::accent;
    s.text = theme::palette::white;
    s.border = theme::Colour{0, 0, 0, 0};
    s.family = theme::bold_family();
    s.width = width;
    s.min_height = min_height;
    return s;
}

theme::ButtonStyle small_style() {
    theme::ButtonStyle s;
    s.text_size = 13;
    s.min_height = 26;
    return s;
}

std::string upper_case(std::string_view text) {
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale turns "i" into "I" on every system, where Turkish rules would give a dotted
    // capital.
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace app::account_ui
