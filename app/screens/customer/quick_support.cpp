// The quick-support screen of a customer copy, its support-request form, the elevated restart and
// the branded header.
#include <algorithm>
#include <string>
#include <variant>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/account/device_names.hpp"
#include "app/app.hpp"
#include "app/screens/customer/customer_screens.hpp"
#include "app/screens/customer/screen_draw.hpp"
#include "app/screens/main_window/screen_helpers.hpp"
#include "app/theme/layout.hpp"
#include "app/theme/soft_wrap.hpp"
#include "app/theme/theme.hpp"
#include "app/theme/widgets.hpp"
#include "base/utf8.hpp"
#include "core/helpers.hpp"
#include "platform/process.hpp"

namespace app {

namespace {

namespace pal = theme::palette;
namespace hcmd = core::host::command;
using theme::Family;
using namespace std::chrono_literals;

// Shown when the caller passes an empty message and the copy has no team; with a team, the request
// form and a fixed line take its place.
constexpr std::string_view kDefaultMessage =
    "Destek ekibine aşağıdaki kimliği ve parolayı söyleyin. Bağlanmak istediklerinde onayınız sorulur.";

// A card with the accent bar at its left and `body` in the column beside it.
void bar_card(std::string_view id, theme::Colour accent, const std::function<void()>& body) {
    // The bar and the body are both placed from `pos`, taken before anything is drawn. The bar is
    // painted first with a fixed height of 74 points, because the body's height is known only
    // after it has run.
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 pos = window->DC.CursorPos;
    window->DrawList->AddRectFilled(pos, ImVec2(pos.x + 4, pos.y + 74), accent.u32(), 2);
    ImGui::PushID(std::string(id).c_str());
    ImGui::SetCursorScreenPos(ImVec2(pos.x + 18, pos.y));
    ImGui::BeginGroup();
    body();
    ImGui::EndGroup();
    ImGui::PopID();
    // The card is as tall as its body but never less than the bar: a body of 50 points gives a
    // cell of 74, one of 90 gives 90 while the bar stays at 74.
    const float bottom = std::max(ImGui::GetItemRectMax().y, pos.y + 74);
    // The body has moved the cursor, so it goes back to the start and one Dummy claims the whole
    // height. Whatever follows then begins below the card, at the left edge and not at the body's
    // indent.
    ImGui::SetCursorScreenPos(pos);
    ImGui::Dummy(ImVec2(1, bottom - pos.y));
}

std::string trimmed(std::string_view s) { return std::string(base::trim_white_space(s)); }

}  // namespace

namespace host_ui {

// Draws one of four states of `customer.support`. The name and note are edited in place in
// `customer`, so they survive a change of state. Sending a request leaves the state as it is, and
// the form stays until the state is changed outside this function; only the cancel button sets it
// here.
void support_request_form(CustomerUi& customer, const core::host::HostCommandSender& host_tx) {
    const theme::Colour accent = colour_of(customer.accent);
    auto idle_form = [&] {
        guarded_input("support-name", customer.support_name, {.hint = "Adınız", .padding = ImVec2(8, 6)},
                      kSupportNameMaxChars);
        // Its lines wrap at the field's width; the note itself is as typed.
        theme::wrapped_text_input("support-note", customer.support_note,
                                  {.hint = "Sorununuzu kısaca yazın (isteğe bağlı)", .padding = ImVec2(8, 6)},
                                  kSupportNoteMaxChars);
        if (filled_button("Destek iste", {.fill = accent, .width = -1, .height = 36}).clicked) {
            // Only the copies that are sent get trimmed; the fields keep what was typed. A name
            // made of blanks trims to nothing and the click then has no effect, while an empty
            // note is sent as it is.
            const std::string name = trimmed(customer.support_name);
            if (!name.empty()) {
                host_tx.send(hcmd::RequestSupport{customer.brand.team, name, trimmed(customer.support_note)});
            }
        }
    };
    std::visit(
        [&](const auto& state) {
            using T = std::decay_t<decltype(state)>;
            if constexpr (std::is_same_v<T, support_state::Idle>) {
                idle_form();
            } else if constexpr (std::is_same_v<T, support_state::Queued>) {
                bold_text("Talebiniz iletildi. Bir teknisyen birazdan bağlanacak:", theme::body_size, pal::ink);
                bold_text(state.team_name, theme::body_size, accent);
                spinner(accent);
                if (theme::button("Talebi iptal et").clicked) {
                    host_tx.send(hcmd::CancelSupport{});
                    // The assignment destroys the Queued value that `state` refers to, so nothing
                    // after it in this branch may read `state`. The screen goes back to the form
                    // without waiting for an answer to the cancel command.
                    customer.support = support_state::Idle{};
                }
            } else if constexpr (std::is_same_v<T, support_state::Claimed>) {
                bold_text("Teknisyen bağlanıyor:", theme::body_size, pal::ink);
                bold_text(state.technician, theme::body_size, accent);
                spinner(accent);
            } else {
                // A new alternative in the variant stops the build here instead of being drawn as
                // a failure.
                static_assert(std::is_same_v<T, support_state::Failed>);
                text(state.message, Family::Proportional, 12.5f, pal::danger);
                // The form comes back under the error with the typed name and note still in it,
                // ready for another try.
                idle_form();
            }
        },
        customer.support);
}

// False means that the path of this executable or pkexec was not found, or that the process did
// not start. True says nothing yet about the user's consent, which pkexec asks for after it has
// started.
bool restart_elevated() {
    const auto self = platform::executable_path();
    if (!self) return false;
    const auto pkexec = platform::find_program("pkexec");
    if (!pkexec) return false;
    return platform::spawn_detached(*pkexec, {self->string()}).has_value();
}

}  // namespace host_ui

// Draws from top to bottom and collects the clicks in flags; the actions run after the last
// widget, once the style is popped. There is no return in between, so the pushed item spacing is
// popped on every path.
void quick_support_screen(std::string_view message, App& app, Rgba8 accent, toolkit::Gui& gui) {
    const theme::Colour colour = host_ui::colour_of(accent);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10, 6));
    if (app.customer && !app.customer->brand.team.empty()) {
        const theme::Colour fill = host_ui::linear_multiply_over(colour, 0.08f, pal::white);
        theme::card(
            "support-card", [&] { host_ui::support_request_form(*app.customer, app.host_tx); },
            {.fill = fill, .border = fill, .rounding = 12, .margin = 14});
        host_ui::space(8);
        host_ui::text("Ya da kimliğinizi ve parolanızı teknisyene söyleyin:", Family::Proportional, 13, pal::muted);
    } else {
        host_ui::text(message.empty() ? kDefaultMessage : message, Family::Proportional, theme::body_size, pal::muted);
    }
    host_ui::space(14);

    // The card bodies write these by reference. That works because bar_card runs its body before
    // it returns.
    bool copy_id = false, copy_pw = false, renew = false;
    bar_card("id-card", colour, [&] {
        host_ui::text("Kimliğiniz", Family::Proportional, theme::body_size, pal::muted);
        host_ui::bold_text(app.host_id.empty() ? "--- --- ---" : format_device_id(app.host_id), 34, pal::ink);
        ImGui::SameLine();
        // ImGui shows no text from ## on, so the user reads only the word before it. That word
        // changes while the copy notice is fresh.
        copy_id = theme::button(notice_fresh(app, "id") ? "Kopyalandı##id" : "Kopyala##id").clicked;
    });
    host_ui::space(10);
    bar_card("pw-card", colour, [&] {
        host_ui::text("Parola", Family::Proportional, theme::body_size, pal::muted);
        host_ui::bold_text(app.host_password.empty() ? "----------" : app.host_password, 26, pal::ink);
        ImGui::SameLine();
        copy_pw = theme::button(notice_fresh(app, "pw") ? "Kopyalandı##pw" : "Kopyala##pw").clicked;
        ImGui::SameLine();
        renew = theme::button("Yeni parola").clicked;
    });

    if (const auto* error = std::get_if<server_state::Error>(&app.server_state)) {
        host_ui::text(error->text, Family::Proportional, 13, pal::danger);
    }
    if (app.notice) host_ui::text(*app.notice, Family::Proportional, 13, pal::muted);

    // The bottom buttons, laid out from the bottom up.
    const bool elevated = core::is_elevated();
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    // The height of the button stack: 34 when elevated, else two buttons and the gap between them,
    // 34 + 34 + 6 = 74 with the spacing pushed above. A change to a button's height below has to
    // be made here too.
    const float needed = 34 + (elevated ? 0 : 34 + spacing);
    // The panel's own margin: the style's padding is pushed only while the panel begins.
    const float bottom_y = ImGui::GetWindowHeight() - ImGui::GetCurrentWindow()->WindowPadding.y - needed;
    // The cursor only moves down. In a window 600 high with a padding of 20 the stack starts at
    // 600 - 20 - 74 = 506; when the content already reaches further, the buttons follow it instead
    // of covering it.
    if (bottom_y > ImGui::GetCursorPosY()) ImGui::SetCursorPosY(bottom_y);
    bool restart = false;
    if (!elevated) {
        restart = host_ui::plain_button("Yönetici olarak yeniden başlat", -1, 34).clicked;
        host_ui::hover_text("Teknisyen yönetici pencerelerini de kontrol edebilsin");
    }
    const bool close = host_ui::plain_button("Kapat", -1, 34).clicked;
    ImGui::PopStyleVar();

    // While the id is still empty the card shows dashes, and a click on its copy button must not
    // put anything on the clipboard. The password is handled the same way.
    if (copy_id && !app.host_id.empty()) copy_with_notice(app, gui, app.host_id, "id");
    if (copy_pw && !app.host_password.empty()) copy_with_notice(app, gui, app.host_password, "pw");
    if (renew) app.host_tx.send(hcmd::RenewPassword{});
    // The result is dropped: after a failed start the screen simply stays as it was.
    if (restart) (void)host_ui::restart_elevated();
    // In service mode the button only minimises the window, so the program keeps running.
    if (close) gui.command(app.service_mode ? toolkit::WindowCommand::Minimise : toolkit::WindowCommand::Close);
}

void branded_header(const std::optional<toolkit::Texture>& logo, std::string_view brand_name) {
    ImGui::SetCursorPos(ImVec2(ImGui::GetCursorPosX() + 24, ImGui::GetCursorPosY() + 20));
    ImGui::BeginGroup();
    // The height is checked because the width below is divided by it; without a usable logo the
    // texts start at the left.
    if (logo && *logo && logo->height() > 0) {
        const float h = 44;
        // A logo of 400 x 100 is drawn 44 * 400 / 100 = 176 wide; the width never goes over 180,
        // which leaves room for the name.
        const float w = std::min(180.f, h * static_cast<float>(logo->width()) / static_cast<float>(logo->height()));
        ImGui::Image(logo->id(), ImVec2(w, h));
        ImGui::SameLine(0, 14);
    }
    // One line each, ending with "…" 24 points before the window's right edge.
    const float room = ImGui::GetWindowPos().x + ImGui::GetWindowWidth() - 24 - ImGui::GetCursorScreenPos().x;
    // The inner group keeps both lines in one column beside the logo. Without it the second line
    // would start again at the outer group's left edge, under the logo.
    ImGui::BeginGroup();
    theme::fitted_label(theme::RichText{std::string(brand_name.empty() ? "Tavrune Destek" : brand_name),
                                        theme::bold_family(), 20.f, pal::white},
                        room);
    theme::fitted_label(theme::RichText{"Uzaktan destek", Family::Proportional, 13.f, theme::Colour{220, 220, 220, 220}},
                        room);
    ImGui::EndGroup();
    ImGui::EndGroup();
    ImGui::Dummy(ImVec2(1, 20));
}

}  // namespace app
