// The dialog that sets, changes or removes the permanent (unattended-access) password.
#include <string>

#include <imgui.h>

#include "app/screens/customer/customer_screens.hpp"
#include "app/screens/customer/screen_draw.hpp"
#include "app/theme/theme.hpp"
#include "app/theme/widgets.hpp"
#include "base/utf8.hpp"

namespace app {

namespace pal = theme::palette;
using theme::Family;

namespace host_ui {

std::optional<std::string_view> unattended_error(std::string_view password, std::string_view confirm,
                                                 bool in_session) {
    if (in_session) return kInSessionError;
    // Counted in characters, not bytes: "şifre12" has 8 bytes but only 7 characters and is
    // refused.
    if (char_count(password) < 8) return kShortPasswordError;
    // Trimming only takes from the ends, so a different length is enough to show white space
    // there; blanks inside the password are allowed.
    if (base::trim_white_space(password).size() != password.size()) return kEdgeBlankError;
    if (password != confirm) return kMismatchError;
    return std::nullopt;
}

}  // namespace host_ui

// Draws the dialog first and judges the clicks afterwards. A refused click leaves its reason in
// `dialog.error`, which is drawn from the next frame on, and returns no result, so the dialog can
// stay open with the typed text.
UnattendedAnswer unattended_password_window(UnattendedDialog& dialog, const std::optional<HostSession>& host_session,
                                            bool password_fixed) {
    UnattendedAnswer answer;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10, 6));
    host_ui::bold_text("Katılımsız erişim", 20, pal::ink);
    host_ui::text("Kalıcı bir parola belirleyin. Bu parolayla gelen bağlantılar onay penceresi olmadan kabul "
                  "edilir; tek kullanımlık parola kapanır. Bu cihazın başında kimse yokken erişmek için kullanın.",
                  Family::Proportional, theme::body_size, pal::muted);
    host_ui::space(4);
    host_ui::text("Kalıcı parola (en az 8 karakter)", Family::Proportional, 13, pal::muted);
    host_ui::guarded_input("unattended-password", dialog.password, {.password = true}, host_ui::kUnattendedMaxChars);
    host_ui::text("Parolayı tekrar girin", Family::Proportional, 13, pal::muted);
    host_ui::guarded_input("unattended-confirm", dialog.confirm, {.password = true}, host_ui::kUnattendedMaxChars);
    if (dialog.error) host_ui::text(*dialog.error, Family::Proportional, 13, pal::danger);
    host_ui::space(6);

    const bool primary = theme::accent_button(password_fixed ? "Parolayı değiştir" : "Etkinleştir").clicked;
    bool remove = false;
    // Removal is offered only when a password is already set.
    if (password_fixed) {
        ImGui::SameLine();
        remove = theme::button("Devre dışı bırak").clicked;
    }
    ImGui::SameLine();
    answer.close = theme::button("Vazgeç").clicked;
    ImGui::PopStyleVar();

    const bool in_session = host_session.has_value();
    if (primary) {
        if (auto error = host_ui::unattended_error(dialog.password, dialog.confirm, in_session)) {
            dialog.error = std::string(*error);
        } else {
            dialog.error.reset();
            // The outer optional says that there is something to apply, the inner one holds the
            // new password.
            answer.result = std::optional<std::string>(dialog.password);
        }
    } else if (remove) {
        // Removal does not look at the two fields; only a running session prevents it.
        if (in_session) {
            dialog.error = std::string(host_ui::kInSessionError);
        } else {
            // The outer optional is filled and the inner one is empty, which means removal.
            // Assigning std::nullopt directly would clear the outer one and report no decision at
            // all.
            answer.result = std::optional<std::string>();
        }
    }
    // A result takes precedence over closing, so the caller never gets both in one answer.
    if (answer.result) answer.close = false;
    return answer;
}

}  // namespace app
