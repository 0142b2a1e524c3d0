// The banner over an incoming session and the strip of files received in it.
#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/account/device_names.hpp"
#include "app/app.hpp"
#include "app/screens/customer/customer_screens.hpp"
#include "app/screens/customer/screen_draw.hpp"
#include "app/sessions/session_files.hpp"
#include "app/theme/theme.hpp"
#include "app/theme/widgets.hpp"

namespace app {

namespace {

namespace pal = theme::palette;
using theme::Family;

// Also the backdrop the pulsing dot's halo is mixed with, so the halo only blends in on a banner
// of this colour.
constexpr theme::Colour kBannerFill = theme::rgb(30, 27, 75);
constexpr theme::Colour kBannerLightText = theme::rgb(180, 176, 224);
constexpr theme::Colour kAmber = theme::rgb(245, 158, 11);
constexpr theme::Colour kRecordingRed = theme::rgb(255, 107, 107);

void pulsing_dot() {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 pos = window->DC.CursorPos;
    ImGui::Dummy(ImVec2(14, 14));
    const ImVec2 c(pos.x + 7, pos.y + 7);
    const float t = static_cast<float>(ImGui::GetTime());
    // The sine is mapped to 0..1, so the radius swings between 4 and 7 and the halo just fits the
    // 14-point box reserved above. One pulse takes pi seconds, about 3.1.
    const float halo = 4 + 3 * (0.5f + 0.5f * std::sin(2 * t));
    window->DrawList->AddCircleFilled(c, halo, host_ui::linear_multiply_over(kAmber, 0.25f, kBannerFill).u32(), 24);
    // Drawn after the halo to lie on top of it; at its smallest the halo has the same radius and
    // vanishes behind the dot.
    window->DrawList->AddCircleFilled(c, 4, kAmber.u32(), 16);
}

}  // namespace

namespace host_ui {

// Gives the status text while it is fresh and the running timer otherwise. `now` is a parameter,
// so one frame can use the same instant for measuring and for drawing.
std::string banner_subtitle(const HostSession& session, const std::optional<StatusLine>& status_line, SteadyTime now) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    // The cast drops fractions, so a status stays until a full 8 seconds have passed: 7.9 counts
    // as 7. One stamped later than `now` is ignored.
    if (status_line && now >= status_line->at && duration_cast<seconds>(now - status_line->at).count() <= 7) {
        return status_line->text;
    }
    const auto elapsed = now > session.started ? duration_cast<seconds>(now - session.started).count() : 0;
    // Minutes are not carried over into hours: 3725 seconds read 62:05.
    return fmt::format("{} · {:02}:{:02}", "Ekranınız paylaşılıyor", elapsed / 60, elapsed % 60);
}

}  // namespace host_ui

namespace {

// The subtitle's width with every digit as wide as the widest: the timer's digits change each
// second and must not move what stands beside it.
float steady_digits_width(theme::FontRef f, std::string_view text) {
    float widest = 0;
    char widest_digit = '0';
    for (char d = '0'; d <= '9'; ++d) {
        const float w = theme::text_size(f, std::string_view(&d, 1)).x;
        if (w > widest) widest = w, widest_digit = d;
    }
    std::string steady(text);
    // Only ASCII digits are replaced; the bytes of multi-byte UTF-8 characters lie outside
    // '0'..'9' and stay whole. "12:34" and "12:35" therefore measure the same, and the width
    // changes only when the minutes gain a digit.
    for (char& c : steady) {
        if (c >= '0' && c <= '9') c = widest_digit;
    }
    return theme::text_size(f, steady).x;
}

}  // namespace

// Works in two passes: first all widths are measured and the buttons are assigned to rows, then
// everything is drawn at absolute positions derived from that. The answer only reports this
// frame's clicks; acting on them is left to the caller.
HostBannerAnswer host_banner(const HostSession& session, bool chat_open, std::uint32_t unread,
                             const std::optional<StatusLine>& status_line, bool recording) {
    // The state's times are of the steady clock; the banner reads it as the frame is drawn.
    const SteadyTime now = std::chrono::steady_clock::now();
    HostBannerAnswer answer;
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float left = origin.x + 16;
    const float top = origin.y + 9;
    const float right = origin.x + ImGui::GetContentRegionAvail().x - 16;
    constexpr float gap = 6;
    constexpr float row_h = 34;

    const theme::FontRef title_font = theme::font(theme::bold_family(), 14);
    const theme::FontRef sub_font = theme::font(Family::Proportional, 12);
    const std::string title = fmt::format("{} {}", format_device_id(session.viewer_id), "bağlı");
    // Measured without the status line on purpose: a long transfer status would otherwise push the
    // buttons to another row for the seconds it is shown.
    const std::string timer = host_ui::banner_subtitle(session, std::nullopt, now);
    // The title and the timer keep their width; the buttons take what is left, or the next row.
    const float texts_w = std::max(theme::text_size(title_font, title).x, steady_digits_width(sub_font, timer));
    const float texts_left = left + 24;

    const theme::FontRef bold15 = theme::font(theme::bold_family(), theme::body_size);
    // The room a button adds at both sides of its label. The widths worked out from it must match
    // the buttons drawn below, or the rows no longer end at `right`.
    const float pad = ImGui::GetStyle().FramePadding.x * 2;
    const float disconnect_w = theme::text_size(bold15, "Bağlantıyı kes").x + pad;
    const theme::FontRef f125 = theme::font(Family::Proportional, 12.5f);
    const theme::FontRef b125 = theme::font(theme::bold_family(), 12.5f);
    const std::string recording_label = fmt::format("● {}", "Kaydediliyor");
    const float stop_w = theme::text_size(f125, "Kaydı durdur").x + pad;
    const float label_w = theme::text_size(b125, recording_label).x;
    // Two icon buttons of 34 points, the disconnect button and the gaps between them: with
    // disconnect_w at 120 this is 34 + 6 + 34 + 6 + 120 = 200.
    const float main_w = 34 + gap + 34 + gap + disconnect_w;
    const float pair_w = label_w + gap + stop_w;

    // Rows of buttons, right-aligned: the send-file, chat and disconnect buttons, and while
    // recording the recording pair left of them; beside the texts when they fit there.
    const float beside = right - (texts_left + texts_w + 12);
    const bool main_beside = main_w <= beside;
    const bool pair_beside = recording && main_beside && main_w + gap + pair_w <= beside;
    // The pair shares the main buttons' row in two cases: both fit beside the texts, or the main
    // buttons have moved to the second row and both fit in its full width.
    const bool pair_with_main = recording && (pair_beside || (!main_beside && main_w + gap + pair_w <= right - left));
    // One row when everything fits beside the texts. Two when the main buttons move down, alone or
    // with the pair, or when only the pair does. Three when the main buttons move down and the
    // pair does not fit next to them.
    int rows = main_beside ? 1 : 2;
    if (recording && !pair_beside && main_beside) rows = 2;
    if (recording && !main_beside && !pair_with_main) rows = 3;
    const float main_y = main_beside ? top : top + row_h + gap;
    // Rows are row_h + gap = 40 apart, so with three rows the main buttons start at top + 40 and
    // the pair at top + 80.
    const float pair_y = pair_with_main ? main_y : main_y + row_h + gap;

    ImGui::SetCursorScreenPos(ImVec2(left, top + 8));
    pulsing_dot();
    {
        ImGuiWindow* window = ImGui::GetCurrentWindow();
        // The texts end 12 points before the leftmost item that shares their row, or at the full
        // right edge when the buttons are below.
        const float text_right = main_beside ? right - (pair_beside ? main_w + gap + pair_w : main_w) - 12 : right;
        const ImVec2 p(texts_left, top);
        host_ui::fitted_text(window->DrawList, title_font, p, text_right, pal::white, title);
        const std::string subtitle = host_ui::banner_subtitle(session, status_line, now);
        // A transfer status is shortened to the room, never the other way round.
        host_ui::fitted_text(window->DrawList, sub_font, ImVec2(p.x, p.y + 18), text_right, kBannerLightText, subtitle);
        ImGui::SetCursorScreenPos(p);
        // The texts went straight into the draw list, so this gives their area an item in the
        // layout. The lower bound of 1 keeps its width positive in a very narrow window.
        ImGui::Dummy(ImVec2(std::max(text_right - p.x, 1.f), row_h));
    }

    // SameLine must put the same gap between the buttons that main_w and pair_w were summed with.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(gap, 4));
    if (recording) {
        const float pair_right = pair_with_main ? right - main_w - gap : right;
        ImGui::SetCursorScreenPos(ImVec2(pair_right - pair_w, pair_y));
        ImGuiWindow* window = ImGui::GetCurrentWindow();
        const ImVec2 p = window->DC.CursorPos;
        const float ty = p.y + (row_h - b125.size) * 0.5f;
        theme::draw_text(window->DrawList, b125, ImVec2(p.x, ty), kRecordingRed.u32(), recording_label);
        theme::record_item(recording_label, ImVec2(p.x, ty), ImVec2(p.x + label_w, ty + b125.size));
        // The label is only painted, so the Dummy stands in for it and lets SameLine place the
        // stop button one gap to its right.
        ImGui::Dummy(ImVec2(label_w, row_h));
        ImGui::SameLine();
        theme::ButtonStyle stop;
        stop.fill = theme::white_alpha(30);
        stop.border = theme::white_alpha(60);
        stop.text = pal::white;
        stop.text_size = 12.5f;
        // Fixed to the measured width, so that the pair ends exactly where the row was planned to
        // end.
        stop.width = stop_w;
        answer.stop_recording = theme::button("Kaydı durdur", stop).clicked;
    }
    ImGui::SetCursorScreenPos(ImVec2(right - main_w, main_y));
    answer.send_file = theme::icon_button(theme::icon::upload, "Teknisyene dosya gönder").clicked;
    ImGui::SameLine();
    // The count is capped before the cast because a large unsigned value may not fit in an int;
    // 5000 unread messages arrive as 1000.
    answer.toggle_chat = theme::icon_button(theme::icon::chat, "Sohbet", chat_open, static_cast<int>(std::min<std::uint32_t>(unread, 1000))).clicked;
    ImGui::SameLine();
    answer.disconnect = theme::disconnect_button().clicked;
    ImGui::PopStyleVar();
    ImGui::SetCursorScreenPos(ImVec2(origin.x, top + static_cast<float>(rows) * (row_h + gap) - gap + 9));
    // ImGui extends a window's content only by submitted items, not by moving the cursor. This
    // empty item makes the banner's height count: 52 points with one row, 92 with two.
    ImGui::Dummy(ImVec2(1, 0));
    return answer;
}

// Lists the three newest files, newest first, by walking the vector from its end. In service mode
// the rows are lower and have no folder button. Clicks are kept until the list is drawn, because
// clearing the vector inside the loop would invalidate its iterators.
void received_files_window(bool service_mode, std::vector<ReceivedFile>& files) {
    constexpr float margin = 16;
    constexpr float gap = 12;
    ImGui::SetCursorPos(ImVec2(ImGui::GetCursorPosX() + margin, ImGui::GetCursorPosY() + 6));
    const float left = ImGui::GetCursorScreenPos().x;
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowWidth() - margin;
    const theme::FontRef name_font = theme::font(theme::bold_family(), theme::body_size);
    const theme::FontRef folder_font = theme::font(Family::Proportional, 13);
    const float button_w =
        theme::text_size(theme::font(Family::Proportional, theme::body_size), "Klasörü aç").x +
        ImGui::GetStyle().FramePadding.x * 2;
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(gap, 4));
    std::optional<std::filesystem::path> open;
    int shown = 0;
    for (auto it = files.rbegin(); it != files.rend() && shown < 3; ++it, ++shown) {
        // The rows share the label "Klasörü aç", so the row number has to tell their buttons
        // apart.
        ImGui::PushID(shown);
        const std::filesystem::path folder = it->path.parent_path();
        const float row_y = ImGui::GetCursorPosY();
        const float row_h = service_mode ? theme::body_size : theme::min_widget_height;
        // The texts share what the button leaves: the name first (shortened in its middle, so the
        // extension stays), the folder the rest (its middle gives way too).
        const float texts_w = std::max(1.f, right - left - (service_mode ? 0.f : button_w + gap));
        const std::string lead = fmt::format("{}: ", "Dosya alındı");
        const float lead_w = theme::text_size(name_font, lead).x;
        const std::string folder_text = folder.string();
        const float folder_w = theme::text_size(folder_font, folder_text).x;
        // The name may use whatever the folder does not need, but no less than 55 %. With texts_w
        // = 400, a folder of 100 leaves the name 400 - 100 - 12 = 288, while one of 300 leaves it
        // 220. The lead text counts as part of the name.
        const float name_room =
            folder_text.empty() ? texts_w : std::max(texts_w * 0.55f, texts_w - folder_w - gap);
        const std::string name = lead + theme::fit_middle(name_font, it->name, name_room - lead_w);
        const float name_w = theme::text_size(name_font, name).x;
        // Taken from the name's real width, so a short name passes its unused room to the folder.
        // Zero or less means there is no room, and the folder is left out below.
        const float folder_room = texts_w - name_w - gap;

        const ImVec2 row_top = ImGui::GetCursorScreenPos();
        ImGui::SetCursorScreenPos(ImVec2(left, row_top.y + (row_h - theme::body_size) * 0.5f));
        theme::label(theme::RichText{name, theme::bold_family(), theme::body_size, pal::green});
        float texts_end = left + name_w;
        if (!folder_text.empty() && folder_room > 0) {
            ImGui::SetCursorScreenPos(ImVec2(left + name_w + gap, row_top.y + (row_h - 13) * 0.5f));
            const std::string shown = theme::fit_middle(folder_font, folder_text, folder_room);
            theme::label(theme::RichText{shown, Family::Proportional, 13.f, pal::muted});
            texts_end += gap + theme::text_size(folder_font, shown).x;
        }
        if (!service_mode) {
            // Beside the texts, as far right as the window lets it go.
            ImGui::SetCursorScreenPos(ImVec2(std::min(texts_end + gap, right - button_w), row_top.y));
            if (theme::button("Klasörü aç", {.width = button_w}).clicked) open = folder;
        }
        // The items of a row sit at different heights, so the next row starts from the saved row_y
        // and not from where the last item left the cursor.
        ImGui::SetCursorPosY(row_y + row_h + 4);
        ImGui::PopID();
    }
    ImGui::SetCursorScreenPos(ImVec2(left, ImGui::GetCursorScreenPos().y));
    const bool close = theme::button("Kapat##received").clicked;
    ImGui::PopStyleVar();
    ImGui::EndGroup();
    ImGui::Dummy(ImVec2(1, 6));
    if (open) open_folder(*open);
    // Empties the whole list, including files older than the three shown. The folder to open is a
    // copy of its own and does not depend on the entries.
    if (close) files.clear();
}

}  // namespace app
