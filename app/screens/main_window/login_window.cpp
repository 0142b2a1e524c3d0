// The sign-in window: its five forms, the message line, the main button and the links between
// the forms (or to the portal when one is known).
#include "app/screens/main_window/login_window.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/screens/customer/screen_draw.hpp"
#include "app/theme/theme.hpp"
#include "app/theme/widgets.hpp"

namespace app {

namespace account_ui {

// The fields are listed in the order they are drawn, and the first one is where the typing starts.
// No form may have an empty list, since focus_field takes the front without a check. `two_factor`
// changes the Login form only.
LoginForm login_form(LoginMode mode, bool two_factor) {
    using F = LoginField;
    switch (mode) {
        case LoginMode::Login: {
            LoginForm f{"Giriş yap", {F::Email, F::Password}, "Giriş yap"};
            if (two_factor) f.fields.push_back(F::Code);
            return f;
        }
        case LoginMode::Register: return {"Hesap oluştur", {F::Email, F::NewPassword}, "Hesap oluştur"};
        case LoginMode::Verify: return {"E-postanızı doğrulayın", {F::EmailCode}, "Onayla"};
        case LoginMode::ResetRequest: return {"Parola sıfırlama", {F::Email}, "Gönder"};
        case LoginMode::ResetConfirm: return {"Parola sıfırlama", {F::EmailCode, F::NewPassword}, "Onayla"};
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new mode is not handled.
    return {"Giriş yap", {F::Email, F::Password}, "Giriş yap"};
}

// The captions also become part of the input IDs in login_window, so two fields of one form must
// not share a caption.
std::string_view field_label(LoginField field) {
    switch (field) {
        case LoginField::Email: return "E-posta";
        case LoginField::Password: return "Hesap parolası";
        case LoginField::NewPassword: return "Yeni parola (en az 10 karakter)";
        case LoginField::Code: return "Doğrulama kodu";
        case LoginField::EmailCode: return "E-postadaki kod";
    }
    return "";
}

// With two-factor on and a password already typed, only the code is missing, so the focus goes
// there. With an empty password the Login form starts at the e-mail field, and forms without a
// Code field always start at their first.
LoginField focus_field(const LoginForm& form, bool two_factor, bool password_filled) {
    const bool has_code = std::find(form.fields.begin(), form.fields.end(), LoginField::Code) != form.fields.end();
    if (two_factor && password_filled && has_code) return LoginField::Code;
    return form.fields.front();
}

}  // namespace account_ui

// The fields edit the account's strings in place, and the answer tells the caller what to do next.
// Its `mode` has two levels: unset means stay, set but empty means close the window, and set with
// a value means switch to that form.
LoginAnswer login_window(account_ui::LoginMode mode, account_ui::AccountUi& account) {
    namespace pal = theme::palette;
    using account_ui::LoginField;
    using account_ui::LoginMode;
    LoginAnswer answer;
    const auto form = account_ui::login_form(mode, account.two_factor);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10, 6));
    host_ui::bold_text(form.title, 20, pal::ink);
    if (account.login_message) {
        host_ui::text(*account.login_message, theme::Family::Proportional, 14,
                      account.login_message_is_info ? pal::green : pal::danger);
    }

    bool entered = false;
    bool any_active = false;
    // Decided once before the fields are drawn, so a password typed in this frame cannot make two
    // fields ask for the focus.
    const LoginField focused = account_ui::focus_field(form, account.two_factor, !account.login_password.empty());
    for (const LoginField field : form.fields) {
        const std::string_view caption = account_ui::field_label(field);
        host_ui::text(caption, theme::Family::Proportional, 13, pal::muted);
        // Five kinds of field share three strings: both password fields edit login_password and
        // both code fields edit login_code. Text typed in one form is therefore still there in the
        // next unless it is cleared elsewhere.
        std::string& value = field == LoginField::Email                                   ? account.login_email
                             : field == LoginField::Password || field == LoginField::NewPassword ? account.login_password
                                                                                                : account.login_code;
        const bool masked = field == LoginField::Password || field == LoginField::NewPassword;
        // Asked for from the dialog's first frame on and until a field has it: the first frame lays
        // the dialog out unseen, and a request made then does not land.
        const bool focus = field == focused && account.login_focus && ImGui::GetActiveID() == 0;
        const auto r = host_ui::guarded_input(fmt::format("login-{}", caption), value,
                                              {.password = masked, .focus = focus, .padding = ImVec2(10, 8)});
        entered = entered || r.submitted;
        any_active = any_active || r.active;
    }
    if (any_active) account.login_focus = false;

    host_ui::space(4);
    const bool main = host_ui::filled_button(fmt::format("{}##main", form.main_button),
                                             {.enabled = !account.account_busy})
                          .clicked;
    ImGui::SameLine();
    const bool close = theme::button("Kapat").clicked;
    std::optional<LoginMode> next;
    if (account.account_busy) {
        ImGui::SameLine();
        host_ui::spinner(pal::accent);
    }
    // Enter in a field does not pass through the disabled button, so the busy state is tested
    // again here; otherwise a second request could be asked for while one is running.
    answer.submit = !account.account_busy && (main || entered);

    if (mode != LoginMode::Login) {
        if (theme::link("Girişe dön").clicked) next = LoginMode::Login;
    } else {
        const bool create = theme::link("Hesap oluştur##link").clicked;
        ImGui::SameLine(0, 16);
        const bool forgot = theme::link("Parolamı unuttum").clicked;
        // With a portal the links only store the address in open_url and the form stays as it is.
        // Without one they switch to the built-in forms.
        if (account.portal_url) {
            if (create) account.open_url = fmt::format("{}{}", *account.portal_url, "/register");
            if (forgot) account.open_url = fmt::format("{}{}", *account.portal_url, "/forgot-password");
        } else {
            if (create) next = LoginMode::Register;
            if (forgot) next = LoginMode::ResetRequest;
        }
    }
    ImGui::PopStyleVar();
    // Closing comes before a link clicked in the same frame. The empty emplace sets the outer
    // level only, which is what tells closing from staying.
    if (close) {
        answer.mode.emplace();
    } else if (next) {
        answer.mode.emplace(*next);
    }
    // Leaving the form beats sending it: with Enter and "Kapat" in one frame the window closes and
    // nothing is submitted. The test looks at the outer level, so it covers closing as well as
    // switching.
    if (answer.submit && answer.mode) answer.submit = false;
    return answer;
}

}  // namespace app
