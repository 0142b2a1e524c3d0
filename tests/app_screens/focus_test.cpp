// Where the keyboard focus goes after a step that asks the user for more: the two-factor code,
// and the device ID that was one digit short. What is typed next must land there.
#include <gtest/gtest.h>

#include "app/screen_set.hpp"
#include "tests/app_pump/fixture.hpp"

namespace {

using app::account_ui::AccountEvent;
using app::account_ui::LoginMode;
using app::toolkit::Key;
using core::account::AccountError;

using Focus = pump_test::AppFixture;

TEST_F(Focus, TwoFactorStepPutsTheFocusIntoTheCodeField) {
    auto& ui = app->account_ui;
    ui.login_mode = LoginMode::Login;
    ui.login_focus = true;
    frames(3);
    harness.type("iki@ornek.com", draw());
    harness.press(Key::Tab, draw());
    harness.type("parola12345", draw());
    harness.press(Key::Enter, draw());
    ASSERT_TRUE(ui.account_busy) << "the sign-in did not start";
    account(AccountEvent::Error{AccountError{AccountError::Api{"two_factor_required", 401}}});
    frames(3);
    harness.type("123456", draw());
    frame();
    EXPECT_EQ(ui.login_code, "123456");
    EXPECT_EQ(ui.login_email, "iki@ornek.com");
    EXPECT_EQ(ui.login_password, "parola12345");

    // Opened afresh (the password emptied), the focus is in the first field again.
    harness.press(Key::Escape, draw());
    ui.login_mode = LoginMode::Login;
    ui.login_focus = true;
    ui.login_email.clear();
    frames(3);
    harness.type("yeni@ornek.com", draw());
    EXPECT_EQ(ui.login_email, "yeni@ornek.com");
    EXPECT_EQ(ui.login_code, "123456");
}

TEST_F(Focus, ShortDeviceIdKeepsTheFocusForTheMissingDigit) {
    frame();
    ASSERT_TRUE(click_id("connect-id"));
    harness.type("12345678", draw());
    harness.press(Key::Enter, draw());
    frame();
    ASSERT_EQ(app->connect_error, "Kimlik 9 haneli bir sayı olmalı.");
    ASSERT_FALSE(app->partner_dialog_open);
    frames(2);
    harness.type("9", draw());
    harness.press(Key::Enter, draw());
    EXPECT_EQ(app->connect_id, "123456789");
    EXPECT_TRUE(app->partner_dialog_open) << "the corrected ID did not open the dialog";
}

}  // namespace
