/*
 * Draws the settings column from the state in App, one card at a time. settings_page picks the
 * cards, and each card's lambda calls the function that lays out its content. The buttons here
 * only record a wish: linking puts a command on `host_tx`, and "Ayarla" fills `unattended_dialog`.
 * The update text passes through two overloads, one that reads the shared cell and one that words
 * the status, and an empty result leaves the line out.
 */
#include "app/screens/main_window/settings_pages.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>
#include <imgui.h>

#include "app/app.hpp"
#include "app/screens/account_pages/page_widgets.hpp"
#include "app/screens/account_pages/team_page.hpp"
#include "app/theme/layout.hpp"
#include "core/helpers.hpp"

namespace app {

namespace {

namespace palette = theme::palette;
using account_ui::space;
using account_ui::text_line;
using account_ui::wrapped_text;

// Merges several lambdas into one visitor by inheriting their call operators. update_line has no
// catch-all lambda, so a new status alternative fails to compile until it gets a text.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void heading(std::string_view text) { text_line(text, 17, palette::ink, true); }

}  // namespace

bool device_linked(const App& app) {
    // An empty device list gives false, so the add button shows then too.
    return std::any_of(app.account_ui.devices.begin(), app.account_ui.devices.end(),
                       [&](const core::account::Device& d) { return d.device_id == app.host_id; });
}

void account_link_section(App& app) {
    heading("Hesap");
    if (device_linked(app)) {
        text_line("Bu cihaz hesabınıza bağlı", theme::body_size, palette::green);
        return;
    }
    wrapped_text("Bu cihazı hesabınıza ekleyin; adres defterinizde çevrimiçi durumuyla görünsün.", theme::body_size,
                 palette::muted);
    if (theme::button("Bu cihazı hesabıma ekle", account_ui::accent_style())) {
        // A host task that has ended takes nothing; there is nothing to report then.
        (void)app.host_tx.try_send(core::host::command::RequestClaimCode{});
    }
}

void unattended_status_row(App& app) {
    // The text sits on the button's middle line.
    const float top = ImGui::GetCursorPosY();
    // The text is lowered by 8 from the saved `top`. SameLine returns to that lowered line, so the
    // cursor must go back to `top` before the button is drawn.
    ImGui::SetCursorPosY(top + 8);
    if (app.password_fixed)
        text_line("Katılımsız erişim açık", theme::body_size, palette::green, true);
    else
        text_line("Kapalı", theme::body_size, palette::muted, true);
    ImGui::SameLine(0, 12);
    ImGui::SetCursorPosY(top);
    // A fresh value replaces the old one, so nothing from an earlier dialog carries over.
    if (theme::button("Ayarla", account_ui::accent_style())) app.unattended_dialog = UnattendedDialog{};
}

void unattended_section(App& app) {
    heading("Katılımsız erişim");
    wrapped_text("Kalıcı bir parola belirleyin. Bu parolayla gelen bağlantılar onay penceresi olmadan kabul edilir; "
                 "tek kullanımlık parola kapanır. Bu cihazın başında kimse yokken erişmek için kullanın.",
                 theme::body_size, palette::muted);
    space(6);
    unattended_status_row(app);
}

std::optional<std::string> update_line(const core::update::UpdateStatus& status) {
    using S = core::update::UpdateStatus;
    return std::visit(Overloaded{
                          [](const S::None&) -> std::optional<std::string> { return std::nullopt; },
                          [](const S::UpToDate&) -> std::optional<std::string> { return "Güncel sürüm kullanılıyor"; },
                          [](const S::Downloading& d) -> std::optional<std::string> {
                              return fmt::format("{} {}", "Güncelleme indiriliyor:", d.version);
                          },
                          [](const S::Ready& r) -> std::optional<std::string> {
                              return fmt::format("{} {}", r.version, "sürümü hazır; açık oturum bitince kurulacak");
                          },
                          [](const S::Installing& i) -> std::optional<std::string> {
                              return fmt::format("{} {}", i.version, "sürümü kuruluyor…");
                          },
                          [](const S::Failed& f) -> std::optional<std::string> {
                              return fmt::format("{}: {}", "Güncelleme denetlenemedi", f.text);
                          },
                      },
                      status.value);
}

// A null cell and a read that yields nothing both end as no line, just like the None status.
std::optional<std::string> update_line(const core::update::SharedUpdateStatus& cell) {
    if (!cell) return std::nullopt;
    const auto status = cell->read();
    if (!status) return std::nullopt;
    return update_line(*status);
}

std::string log_file_line() {
    // make_preferred switches the path to the platform's own separators, which are backslashes on
    // Windows.
    return fmt::format("{}: {}", "Kayıt dosyası", (core::config_dir() / "tavrune.log").make_preferred().string());
}

void about_section(App& app) {
    heading("Hakkında");
    // The version is also written in `kVersion` of the sidebar; raise both together.
    text_line("Tavrune Remote v0.2.0", theme::body_size, palette::muted);
    if (const auto line = update_line(app.update_status)) wrapped_text(*line, theme::body_size, palette::muted);
    wrapped_text(fmt::format("{}: {}", "Sunucu", app.server_url), theme::body_size, palette::muted);
    wrapped_text(log_file_line(), theme::body_size, palette::muted);
    text_line("Uçtan uca şifreli, sunucu ekranınızı göremez", theme::body_size, palette::muted);
}

void settings_page(App& app, toolkit::Gui& gui) {
    // Stays in force for the content of the cards, and the pop at the end must match it.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 4));
    const bool signed_in = app.account_ui.me.has_value();
    // An empty `host_id` has nothing to link or compare, so the card waits until the ID is there.
    // The team card needs only the sign-in.
    if (signed_in && !app.host_id.empty()) {
        theme::card("account_card", [&] { account_link_section(app); });
        space(14);
    }
    if (signed_in) {
        theme::card("team_card", [&] { account_ui::team_page(app, gui); });
        space(14);
    }
    theme::card("unattended_card", [&] { unattended_section(app); });
    space(14);
    theme::card("about_card", [&] { about_section(app); });
    ImGui::PopStyleVar();
}

}  // namespace app
