#pragma once
// The sign-in window (modal "account") and its texts by mode.
#include <optional>
#include <string_view>
#include <vector>

#include "app/account/account_ui.hpp"

namespace app::account_ui {

enum class LoginField : std::uint8_t { Email, Password, NewPassword, Code, EmailCode };

struct LoginForm {
    std::string_view title;
    std::vector<LoginField> fields;
    std::string_view main_button;
};

// The title, the fields in order and the main button of a mode ("Doğrulama kodu" only with
// two-factor sign-in).
LoginForm login_form(LoginMode mode, bool two_factor);

// The caption above a field.
std::string_view field_label(LoginField field);

// The field that takes the keyboard focus when the form asks for it: the first one, except at the
// two-factor step, where the e-mail and password are already filled and the code is what is asked.
LoginField focus_field(const LoginForm& form, bool two_factor, bool password_filled);

}  // namespace app::account_ui

namespace app {

// The sign-in form's content (modal "account"). `mode` holds a value when the form asks for
// another mode: a LoginMode, or none to close.
struct LoginAnswer {
    bool submit = false;
    std::optional<std::optional<account_ui::LoginMode>> mode;
};
LoginAnswer login_window(account_ui::LoginMode mode, account_ui::AccountUi& account);

}  // namespace app
