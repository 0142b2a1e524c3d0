// The connection-consent and recording-consent dialogs of the person at the host.
#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/account/device_names.hpp"
#include "app/screens/customer/customer_screens.hpp"
#include "app/screens/customer/screen_draw.hpp"
#include "app/theme/theme.hpp"
#include "app/theme/widgets.hpp"

namespace app {

namespace {

using theme::Family;
namespace pal = theme::palette;

constexpr theme::Colour kSoftRed = theme::rgb(253, 232, 232);
constexpr std::string_view kRecordedHint =
    "Bu bağlantı bu cihazda kayıt altına alınır (Geçmiş > Bu cihaza erişimler). Ekran görüntüsü kaydedilmez.";

// Two buttons side by side, (available − 10) / 2 wide each: a plain one and a filled one.
ConsentAnswer answer_buttons(std::string_view deny, std::string_view allow, theme::Colour colour, float height) {
    const float w = (ImGui::GetContentRegionAvail().x - 10) / 2;
    // The spacing of 10 must equal the 10 subtracted above: with 410 points available each button
    // is 200 wide and the two fill the line exactly.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10, 4));
    const bool denied = host_ui::plain_button(deny, w, height).clicked;
    ImGui::SameLine();
    const bool allowed = host_ui::filled_button(allow, {.fill = colour, .width = w, .height = height}).clicked;
    ImGui::PopStyleVar();
    // Tested only after both buttons are drawn, so a click never leaves one out of the frame. None
    // means that neither was clicked.
    if (allowed) return ConsentAnswer::Allow;
    if (denied) return ConsentAnswer::Deny;
    return ConsentAnswer::None;
}

// Expects a fraction from 0 to 1, as countdown_fraction returns it; a larger one would draw past
// the track. At 0.25 a bar 400 wide is filled for 100 points, and at 0 only the grey track
// remains.
void countdown_bar(float fraction, theme::Colour colour) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 pos = window->DC.CursorPos;
    const float w = ImGui::GetContentRegionAvail().x;
    ImGui::Dummy(ImVec2(w, 4));
    window->DrawList->AddRectFilled(pos, ImVec2(pos.x + w, pos.y + 4), pal::border.u32(), 2);
    if (fraction > 0) window->DrawList->AddRectFilled(pos, ImVec2(pos.x + w * fraction, pos.y + 4), colour.u32(), 2);
}

// The child's height has to be known before it begins, so the text is first measured wrapped at
// the inner width, which is the box less 10 points of padding at each side. A text 50 high gives a
// box of 70; from 80 upwards the box stays at 100 and the text scrolls inside it.
void privacy_box(std::string_view privacy) {
    const theme::FontRef f = theme::font(Family::Proportional, 12);
    const float w = ImGui::GetContentRegionAvail().x;
    const float inner = w - 20;
    const ImVec2 ts = f.font->CalcTextSizeA(f.size, inner, inner, privacy.data(), privacy.data() + privacy.size());
    const float h = std::min(ts.y, 80.f) + 20;
    ImGui::PushStyleColor(ImGuiCol_ChildBg, pal::soft.vec4());
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 10);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 10));
    // ImGui ignores WindowPadding for a child without a border unless this flag is set; the text
    // would then wrap at another width than the one measured.
    ImGui::BeginChild("privacy", ImVec2(w, h), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    host_ui::text(privacy, Family::Proportional, 12, pal::muted);
    ImGui::EndChild();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
}

}  // namespace

namespace host_ui {

std::string deny_label(std::chrono::nanoseconds remaining) {
    // A time already past counts as 0, so the label never shows a negative number. Adding 1 makes
    // a started second count in full: 9.4 seconds left read 10, and 0.3 read 1.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(std::max(remaining, std::chrono::nanoseconds{0}));
    return fmt::format("{} ({})", "Reddet", whole.count() + 1);
}

float countdown_fraction(std::chrono::nanoseconds remaining, std::chrono::seconds countdown) {
    // Guards the division below; a countdown of no length is drawn as an empty bar.
    if (countdown.count() <= 0) return 0;
    const double left = std::chrono::duration<double>(remaining).count();
    // 15 seconds left of 60 give 0.25. The clamp holds the result in range when the time is over
    // or when more remains than the countdown's length.
    return static_cast<float>(std::clamp(left / static_cast<double>(countdown.count()), 0.0, 1.0));
}

}  // namespace host_ui

// The time left only feeds the bar and the number on the deny button. When it runs out without a
// click the function still returns None, so expiry is not answered here.
ConsentAnswer consent_window(const PendingRequest& request, const std::optional<CustomerUi>& customer,
                             std::chrono::nanoseconds remaining, std::chrono::seconds countdown, Rgba8 accent) {
    const theme::Colour colour = host_ui::colour_of(accent);
    const std::string formatted = format_device_id(request.viewer_id);
    // Refers either to the request's own text or to `formatted`, both of which outlive the
    // reference. Without a claimed name the device ID serves as the heading.
    const std::string& name = request.claimed_by ? *request.claimed_by : formatted;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10, 4));

    // Centres the 60-point avatar: with 400 points available the cursor moves (400 - 60) / 2 = 170
    // to the right.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (ImGui::GetContentRegionAvail().x - 60) * 0.5f);
    theme::avatar(60, request.viewer_id, name);
    host_ui::centred_text("Bağlantı isteği", theme::bold_family(), 13, pal::muted);
    host_ui::centred_text(name, theme::bold_family(), 24, pal::ink);
    host_ui::centred_text(request.claimed_by ? "destek için ekranınıza bağlanmak istiyor."
                                             : "ekranınızı görmek ve kontrol etmek istiyor.",
                          Family::Proportional, 14, pal::ink);
    // Only needed beside a claimed name; otherwise the heading already is the device ID.
    if (request.claimed_by) {
        host_ui::centred_text(fmt::format("{} {}", "Teknisyen cihazı:", formatted), Family::Proportional, 12, pal::muted);
    }
    host_ui::centred_text("Parola doğrulandı.", Family::Proportional, 12.5f, pal::green);
    host_ui::hover_text(kRecordedHint);

    // Without a customer, or with an empty privacy text, the box and its spacing are skipped and
    // the countdown moves up.
    if (customer && !customer->brand.privacy.empty()) {
        host_ui::space(6);
        privacy_box(customer->brand.privacy);
    }
    host_ui::space(16);
    countdown_bar(host_ui::countdown_fraction(remaining, countdown), colour);
    host_ui::space(14);
    const ConsentAnswer answer = answer_buttons(host_ui::deny_label(remaining), "İzin ver", colour, 44);
    ImGui::PopStyleVar();
    return answer;
}

// Unlike the connection request this has no countdown: the deny label is fixed, and None comes
// back each frame until a button is clicked.
ConsentAnswer record_consent_window() {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10, 6));
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (ImGui::GetContentRegionAvail().x - 56) * 0.5f);
    // Taken before the Dummy, which moves the cursor on. The circle of radius 28 around pos + 28
    // fills the reserved 56-point square exactly.
    const ImVec2 pos = window->DC.CursorPos;
    ImGui::Dummy(ImVec2(56, 56));
    const ImVec2 c(pos.x + 28, pos.y + 28);
    window->DrawList->AddCircleFilled(c, 28, kSoftRed.u32(), 40);
    window->DrawList->AddCircleFilled(c, 10, pal::danger.u32(), 24);
    host_ui::centred_text("Kayıt isteği", theme::bold_family(), 20, pal::ink);
    host_ui::centred_text("Teknisyen bu oturumu video olarak kaydetmek istiyor. Kayıt yalnızca teknisyenin "
                          "bilgisayarında saklanır; istediğiniz an üst çubuktan durdurabilirsiniz.",
                          Family::Proportional, 13.5f, pal::muted);
    host_ui::space(8);
    const ConsentAnswer answer = answer_buttons("Reddet", "İzin ver", pal::accent, 44);
    ImGui::PopStyleVar();
    return answer;
}

}  // namespace app
