// The banner over an incoming session and the strip of files received in it.
#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/app.hpp"
#include "app/host_ui/customer_screens.hpp"
#include "app/host_ui/screen_draw.hpp"
#include "app/screens.hpp"
#include "app/shell_helpers.hpp"
#include "app/theme/theme.hpp"
#include "app/theme/widgets.hpp"

namespace app {

namespace {

namespace pal = theme::palette;
using theme::Family;

// The halo is mixed with this colour before it is drawn, so the two must match whatever fill lies
// behind the dot.
constexpr theme::Colour kBannerFill = theme::rgb(30, 27, 75);
constexpr theme::Colour kLightText = theme::rgb(180, 176, 224);
constexpr theme::Colour kAmber = theme::rgb(245, 158, 11);
constexpr theme::Colour kRecordingRed = theme::rgb(255, 107, 107);

void pulsing_dot() {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 pos = window->DC.CursorPos;
    // Draw list calls take no layout space, so this reserves the 14 by 14 square whose centre the
    // circles share.
    ImGui::Dummy(ImVec2(14, 14));
    const ImVec2 c(pos.x + 7, pos.y + 7);
    const float t = static_cast<float>(ImGui::GetTime());
    // The sine is mapped from -1..1 to 0..1, so the radius swings between 4 and 7 about every 3.14
    // seconds; 7 just fills the reserved square, and at 4 the halo is hidden by the dot drawn
    // after it.
    const float halo = 4 + 3 * (0.5f + 0.5f * std::sin(2 * t));
    window->DrawList->AddCircleFilled(c, halo, host_ui::linear_multiply_over(kAmber, 0.25f, kBannerFill).u32(), 24);
    window->DrawList->AddCircleFilled(c, 4, kAmber.u32(), 16);
}

}  // namespace

namespace host_ui {

std::string banner_subtitle(const HostSession& session, const std::optional<StatusLine>& status_line, SteadyTime now) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    // Whole seconds are compared, so a status stays until just under 8 seconds have passed (7.9
    // counts as 7). A status stamped later than `now` is passed over; its negative age would
    // otherwise meet the limit.
    if (status_line && now >= status_line->at && duration_cast<seconds>(now - status_line->at).count() <= 7) {
        return status_line->text;
    }
    // A start that is not yet past counts as zero, which keeps minus signs out of the clock.
    const auto elapsed = now > session.started ? duration_cast<seconds>(now - session.started).count() : 0;
    // Minutes are not folded into hours: 3725 seconds read 62:05.
    return fmt::format("{} · {:02}:{:02}", "Ekranınız paylaşılıyor", elapsed / 60, elapsed % 60);
}

}  // namespace host_ui

// Draws the banner for one frame and only reports the clicks; acting on them is left to the
// caller. Widths are measured before anything is drawn, because the texts on the left must know
// where the buttons on the right begin.
HostBannerAnswer host_banner(const HostSession& session, bool chat_open, std::uint32_t unread,
                             const std::optional<StatusLine>& status_line, bool recording) {
    // The state's times are of the steady clock; the banner reads it as the frame is drawn.
    const SteadyTime now = std::chrono::steady_clock::now();
    HostBannerAnswer answer;
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float left = origin.x + 16;
    const float top = origin.y + 9;
    const float right = origin.x + ImGui::GetContentRegionAvail().x - 16;

    // The buttons, right to left from the right edge: disconnect, chat, send file, then the
    // recording pair.
    const theme::FontRef bold15 = theme::font(theme::bold_family(), theme::body_size);
    // Padding on both sides turns a text width into a button width. The disconnect button is given
    // no width later, so the text measured for it must stay the same as its own label.
    const float pad = ImGui::GetStyle().FramePadding.x * 2;
    const float disconnect_w = theme::text_size(bold15, "Bağlantıyı kes").x + pad;
    const theme::FontRef f125 = theme::font(Family::Proportional, 12.5f);
    const theme::FontRef b125 = theme::font(theme::bold_family(), 12.5f);
    const std::string recording_label = fmt::format("● {}", "Kaydediliyor");
    const float stop_w = theme::text_size(f125, "Kaydı durdur").x + pad;
    const float label_w = theme::text_size(b125, recording_label).x;
    constexpr float gap = 6;
    // With a 120 wide disconnect button this is 200; a stop button of 100 and a label of 90 raise
    // it to 402.
    float total = disconnect_w + gap + 34 + gap + 34;
    if (recording) total += gap + stop_w + gap + label_w;

    ImGui::SetCursorScreenPos(ImVec2(left, top + 8));
    pulsing_dot();
    ImGui::SetCursorScreenPos(ImVec2(left + 24, top));
    ImGui::BeginGroup();
    {
        ImGuiWindow* window = ImGui::GetCurrentWindow();
        // The texts end where the buttons begin, however narrow the window (a customer's is 440).
        const float text_right = right - total - 12;
        const theme::FontRef title_font = theme::font(theme::bold_family(), 14);
        const theme::FontRef sub_font = theme::font(Family::Proportional, 12);
        const ImVec2 p = window->DC.CursorPos;
        const std::string title = fmt::format("{} {}", format_device_id(session.viewer_id), "bağlı");
        host_ui::clipped_text(window->DrawList, title_font, p, text_right, pal::white, title);
        host_ui::clipped_text(window->DrawList, sub_font, ImVec2(p.x, p.y + 18), text_right, kLightText,
                              host_ui::banner_subtitle(session, status_line, now));
        // The clipped texts reserve nothing themselves. Buttons can leave less than no room (10 -
        // 40 = -30), so the width is held at 1 or more.
        ImGui::Dummy(ImVec2(std::max(text_right - p.x, 1.f), 34));
    }
    ImGui::EndGroup();

    ImGui::SetCursorScreenPos(ImVec2(right - total, top));
    // SameLine steps by this spacing, so it has to equal the gap counted in `total`, or the row
    // would miss the right edge.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(gap, 4));
    if (recording) {
        ImGuiWindow* window = ImGui::GetCurrentWindow();
        const ImVec2 p = window->DC.CursorPos;
        const float ty = p.y + (34 - b125.size) * 0.5f;
        theme::draw_text(window->DrawList, b125, ImVec2(p.x, ty), kRecordingRed.u32(), recording_label);
        theme::record_item(recording_label, ImVec2(p.x, ty), ImVec2(p.x + label_w, ty + b125.size));
        ImGui::Dummy(ImVec2(label_w, 34));
        ImGui::SameLine();
        theme::ButtonStyle stop;
        stop.fill = theme::white_alpha(30);
        stop.border = theme::white_alpha(60);
        stop.text = pal::white;
        stop.text_size = 12.5f;
        stop.width = stop_w;
        answer.stop_recording = theme::button("Kaydı durdur", stop).clicked;
        ImGui::SameLine();
    }
    answer.send_file = theme::icon_button(theme::icon::upload, "Teknisyene dosya gönder").clicked;
    ImGui::SameLine();
    // The cap comes before the cast, as a huge unsigned count could turn negative as an int.
    answer.toggle_chat = theme::icon_button(theme::icon::chat, "Sohbet", chat_open, static_cast<int>(std::min<std::uint32_t>(unread, 1000))).clicked;
    ImGui::SameLine();
    answer.disconnect = theme::disconnect_button().clicked;
    ImGui::PopStyleVar();
    // Returns to the left edge below the row, 52 under the origin (9 + 34 + 9); the empty item
    // then makes the layout count that height.
    ImGui::SetCursorScreenPos(ImVec2(origin.x, top + 34 + 9));
    ImGui::Dummy(ImVec2(1, 0));
    return answer;
}

// Lists the three newest files, taking the end of the vector as newest: of five, indices 4, 3 and
// 2. Closing clears the whole list, including files not shown.
void received_files_window(bool service_mode, std::vector<ReceivedFile>& files) {
    ImGui::SetCursorPos(ImVec2(ImGui::GetCursorPosX() + 16, ImGui::GetCursorPosY() + 6));
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(12, 4));
    std::optional<std::filesystem::path> open;
    int shown = 0;
    for (auto it = files.rbegin(); it != files.rend() && shown < 3; ++it, ++shown) {
        // The folder buttons share one label, so each row needs its own ID to keep their clicks
        // apart.
        ImGui::PushID(shown);
        const std::filesystem::path folder = it->path.parent_path();
        // The texts sit on the button's middle line.
        const float row_y = ImGui::GetCursorPosY();
        if (!service_mode) ImGui::SetCursorPosY(row_y + (theme::min_widget_height - theme::body_size) * 0.5f);
        host_ui::bold_text(fmt::format("{}: {}", "Dosya alındı", it->name), theme::body_size, pal::green);
        ImGui::SameLine();
        host_ui::text(folder.string(), Family::Proportional, 13, pal::muted);
        if (!service_mode) {
            ImGui::SameLine();
            // The texts were moved down to the button's middle; without this the button would
            // start at their height.
            ImGui::SetCursorPosY(row_y);
            if (theme::button("Klasörü aç").clicked) open = folder;
        }
        ImGui::PopID();
    }
    // The part after ## is not displayed and only makes the ID distinct.
    const bool close = theme::button("Kapat##received").clicked;
    ImGui::PopStyleVar();
    ImGui::EndGroup();
    ImGui::Dummy(ImVec2(1, 6));
    // Both actions wait until the loop and the group are finished; clearing inside the loop would
    // invalidate its iterator.
    if (open) open_folder(*open);
    if (close) files.clear();
}

}  // namespace app
