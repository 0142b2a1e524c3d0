// Where the keyboard focus goes after a step that asks the user for more: the two-factor code,
// and the device ID that was one digit short. What is typed next must land there.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <imgui_internal.h>

#include "app/screen_set.hpp"
#include "tests/app_pump/fixture.hpp"

namespace {

using app::account_ui::AccountEvent;
using app::account_ui::LoginMode;
using app::toolkit::Key;
using core::account::AccountError;

class Focus : public pump_test::AppFixture {
protected:
    // A click on the dialog's own blank area, right of its header: no widget there.
    void click_beside_the_field(const char* dialog) {
        ImGuiWindow* w = ImGui::FindWindowByName((std::string(dialog) + "##modal").c_str());
        ASSERT_NE(w, nullptr) << dialog << " is not open";
        ASSERT_TRUE(harness.click_at(ImVec2(w->Pos.x + w->Size.x - 40, w->Pos.y + 40), draw()));
    }
};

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

// A field that takes the focus back keeps what was typed into it and its caret: half a text, then
// what takes the focus away and gives it back, then the rest, as a person types.
TEST_F(Focus, AFieldThatTakesTheFocusBackKeepsTheHalfTypedBeforeIt) {
    struct Case {
        const char* name;
        std::function<void()> open;
        std::string first, rest;
        std::function<void()> between;
        std::function<std::string()> result;
    };
    // Each case on an App of its own, made anew below.
    auto ui = [&]() -> app::account_ui::AccountUi& { return app->account_ui; };
    const Case cases[] = {
        {"partner password, a click beside it in its dialog",
         [&] {
             app->connect_id = "123 456 789";
             ASSERT_TRUE(harness.click("Bağlan  →", draw()));
             frames(3);
             ASSERT_TRUE(app->partner_dialog_open);
         },
         "gizli", "Parola7", [&] { click_beside_the_field("partner-password"); },
         [&] {
             harness.press(Key::Enter, draw());
             frame();
             return app->sessions.empty() ? std::string("(no session)") : app->sessions.back().password;
         }},
        {"sign-in e-mail, the link to the reset form",
         [&] {
             ui().login_mode = LoginMode::Login;
             ui().login_focus = true;
             frames(3);
         },
         "ali@", "ornek.com", [&] { ASSERT_TRUE(harness.click("Parolamı unuttum", draw())); },
         [&] {
             EXPECT_EQ(ui().login_mode, LoginMode::ResetRequest);
             return ui().login_email;
         }},
        {"sign-in e-mail, the password typed after it, then the link to the reset form",
         [&] {
             ui().login_mode = LoginMode::Login;
             ui().login_focus = true;
             frames(3);
         },
         "ali@ornek", ".com",
         [&] {
             harness.press(Key::Tab, draw());
             harness.type("parola12345", draw());
             ASSERT_EQ(ui().login_password, "parola12345");
             ASSERT_TRUE(harness.click("Parolamı unuttum", draw()));
         },
         [&] { return ui().login_email; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_app({});
        frame();
        ASSERT_NO_FATAL_FAILURE(c.open());
        harness.type(c.first, draw());
        ASSERT_NO_FATAL_FAILURE(c.between());
        frames(3);
        harness.type(c.rest, draw());
        frame();
        EXPECT_EQ(c.result(), c.first + c.rest);
    }
}

// A dialog opened again on a field with kept text selects it, so that a new text replaces it.
TEST_F(Focus, TheSignInWindowOpenedAgainSelectsTheKeptEMail) {
    auto& ui = app->account_ui;
    ui.login_mode = LoginMode::Login;
    ui.login_focus = true;
    frames(3);
    harness.type("eski@ornek.com", draw());
    harness.press(Key::Escape, draw());
    frames(2);
    ASSERT_FALSE(ui.login_mode);
    ui.login_mode = LoginMode::Login;
    ui.login_focus = true;
    frames(3);
    harness.type("yeni@ornek.com", draw());
    frame();
    EXPECT_EQ(ui.login_email, "yeni@ornek.com");
}

}  // namespace
