#pragma once
// The sign-in window's texts by mode; login_window itself is declared in app/screens.hpp.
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
