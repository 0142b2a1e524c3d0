// The screens inside the running frame (App::logic then App::ui on the headless harness): the
// sidebar, the sign-in window, the partner dialog, the recent cards, the consent dialogs, the
// permanent-password dialog, the quick-support screen, the banner and the received files.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/records/audit_log.hpp"
#include "app/records/thumbs.hpp"
#include "app/screen_set.hpp"
#include "platform/elevation.hpp"
#include "platform/process.hpp"
#include "tests/app_pump/fixture.hpp"
#include "tests/app_screens/fakes.hpp"
#include "app/screens/main_window/screen_helpers.hpp"

namespace {

using namespace std::chrono_literals;
namespace hcmd = core::host::command;
namespace hev = core::host::event;
using app::toolkit::Key;

// Every launch of an outside program goes to a fake in `bin`, which stands first on PATH and
// records its arguments for the test to read. The label and id helpers read the items of the last
// drawn frame, so a test that changes state by hand has to draw again before it asks what is
// shown.
class Screens : public pump_test::AppFixture {
protected:
    // The fake and the PATH entry come before the base SetUp, so the app made there already runs
    // with them.
    void SetUp() override {
        std::filesystem::create_directories(bin);
        screens_test::write_fake(bin, "xdg-open", 0);
        const char* old = std::getenv("PATH");
        // The lookup takes the first match, so the fake wins over a real xdg-open while the other
        // tools stay reachable: with PATH=/usr/bin the result is <bin>:/usr/bin. getenv returns
        // null when PATH is unset, and a std::string cannot be built from null, hence the
        // fallback.
        path_env.set("PATH", bin.string() + ":" + (old ? old : "/usr/bin:/bin"));
        pump_test::AppFixture::SetUp();
    }
    void TearDown() override {
        // The override is set through a free function and outlives the fixture object, so it is
        // cleared here; a value left over would decide what the next test in this process sees.
        platform::set_elevation_override(std::nullopt);
        pump_test::AppFixture::TearDown();
    }

    bool shown(std::string_view label) const { return harness.find(label).has_value(); }
    // An item belongs to the sidebar when its right edge is at x = 262 or less. The page itself
    // may carry the same label as its row, and that one, reaching further right, does not count.
    bool in_sidebar(std::string_view label) const {
        const auto& items = harness.items();
        return std::any_of(items.begin(), items.end(), [&](const auto& i) { return i.label == label && i.max.x <= 262; });
    }
    bool shown_id(std::string_view id) const {
        const auto& items = harness.items();
        return std::any_of(items.begin(), items.end(), [&](const auto& i) { return i.id == id; });
    }
    // Reads the log back from disk, so it checks what was written and not what the app holds in
    // memory. A line that does not parse is passed over, and a file that does not exist gives an
    // empty list, since the first getline fails.
    std::vector<app::host_ui::AuditEntry> audit_file() {
        std::vector<app::host_ui::AuditEntry> out;
        std::ifstream in(app::host_ui::audit_log_path(config_dir()));
        for (std::string line; std::getline(in, line);) {
            if (auto e = app::host_ui::parse_audit_entry(line)) out.push_back(*e);
        }
        return out;
    }
    // Taking the commands also empties the list, so each call sees only what was sent since the
    // one before. Commands of other types are dropped on the way: asking for one type loses the
    // rest of that step.
    template <class T>
    std::vector<T> commands_of() {
        std::vector<T> out;
        for (auto& c : sent_host_commands())
            if (auto* t = std::get_if<T>(&c)) out.push_back(*t);
        return out;
    }

    // The base class is constructed before this member, so `dir` already has its value here.
    std::filesystem::path bin = dir / "bin";
    testsupport::ScopedEnv path_env;
};

// ---- Sidebar ------------------------------------------------------------------------------------

TEST_F(Screens, SidebarRowsAndBadgesFollowSignInAndTeam) {
    auto& ui = app->account_ui;
    core::account::SupportRequest open_req{"r1", "111222333", "Ali", "", 0, std::nullopt};
    core::account::SupportRequest claimed = open_req;
    claimed.id = "r2";
    claimed.claimed_by = "Ayşe";
    // Three requests of which one is claimed: the badge has to say 2, so a count of the whole
    // queue would show up as 3.
    ui.queue = {open_req, claimed, open_req};
    frame();
    EXPECT_TRUE(shown("Bağlan"));
    EXPECT_TRUE(shown("Adres defteri"));
    EXPECT_FALSE(shown("Destek talepleri"));
    EXPECT_TRUE(shown("Giriş yap"));
    // The queue is filled already, yet neither the row nor its badge may appear before there is
    // both a signed-in user and a team.
    EXPECT_FALSE(shown("badge:2"));

    sign_in();
    frame();
    EXPECT_FALSE(shown("Destek talepleri")) << "signed in outside a team";
    EXPECT_TRUE(shown("tek@ornek.com"));

    ui.team.team = core::account::TeamInfo{"t1", "Ekip"};
    core::account::Entry e;
    e.device_id = "444555666";
    e.alias = "Ofis";
    // The same entry three times: the badge counts rows, not distinct devices, and 3 cannot be
    // mistaken for the 2 of the requests.
    ui.address_book.entries = {e, e, e};
    frame();
    EXPECT_TRUE(shown("Destek talepleri"));
    EXPECT_TRUE(shown("badge:2")) << "two requests nobody claimed";
    EXPECT_TRUE(shown("badge:3")) << "three address-book entries";

    ASSERT_TRUE(harness.click("Destek talepleri", draw()));
    EXPECT_EQ(app->page, app::Page::Requests);
    ASSERT_TRUE(harness.click("Çıkış", draw()));
    EXPECT_FALSE(ui.me.has_value());
    EXPECT_TRUE(ui.address_book.entries.empty());
    // The click changed the state only; the items still describe the earlier drawing until this
    // frame replaces them. The check below is limited to the sidebar because the Requests page
    // stays open and may draw the same words.
    frame();
    EXPECT_FALSE(in_sidebar("Destek talepleri"));
    EXPECT_EQ(app->page, app::Page::Requests) << "the page survives the sign-out";
    EXPECT_FALSE(shown("badge:3"));
}

// ---- Sign-in window -----------------------------------------------------------------------------

TEST_F(Screens, SignInEscapeAndBackdropEmptyThePasswordOnly) {
    frame();
    ASSERT_TRUE(harness.click("Giriş yap", draw()));
    ASSERT_EQ(app->account_ui.login_mode, app::account_ui::LoginMode::Login);
    // Typed text goes to whichever field has the focus, and no field is clicked here, so the
    // window gets a few frames to open and place the focus.
    frames(3);
    harness.type("tek@ornek.com", draw());  // the e-mail field took the focus
    EXPECT_EQ(app->account_ui.login_email, "tek@ornek.com");
    ASSERT_TRUE(harness.type_into("login-Hesap parolası", "gizli", draw()));
    EXPECT_EQ(app->account_ui.login_password, "gizli");
    // Closing drops the password but keeps the address, so a user who opens the window again types
    // only the secret part.
    harness.press(Key::Escape, draw());
    EXPECT_FALSE(app->account_ui.login_mode.has_value());
    EXPECT_EQ(app->account_ui.login_password, "");
    EXPECT_EQ(app->account_ui.login_email, "tek@ornek.com");

    // Escape while the e-mail field is being edited keeps what was typed in it.
    app->account_ui.login_email.clear();
    app->account_ui.login_mode = app::account_ui::LoginMode::Login;
    // The window is opened by setting its mode and not through the button, so the focus has to be
    // requested by hand as well.
    app->account_ui.login_focus = true;
    frames(3);
    harness.type("ayse@ornek.com", draw());
    harness.press(Key::Escape, draw());
    EXPECT_FALSE(app->account_ui.login_mode.has_value());
    EXPECT_EQ(app->account_ui.login_email, "ayse@ornek.com");

    app->account_ui.login_mode = app::account_ui::LoginMode::Register;
    app->account_ui.login_password = "yeniparola1";
    frames(2);
    // The point (5, 5) is in the corner of the screen, outside the centred window, so the click
    // lands on the backdrop. Register mode is used to show that the emptying is not tied to the
    // Login form.
    ASSERT_TRUE(harness.click_at(ImVec2(5, 5), draw()));
    EXPECT_FALSE(app->account_ui.login_mode.has_value());
    EXPECT_EQ(app->account_ui.login_password, "");
    EXPECT_EQ(app->account_ui.login_email, "ayse@ornek.com");
}

TEST_F(Screens, SignInEnterWhileBusyStartsNothing) {
    auto& ui = app->account_ui;
    ui.login_mode = app::account_ui::LoginMode::Login;
    ui.login_focus = true;
    ui.login_email = "tek@ornek.com";
    ui.login_password = "parola";
    // The old message is the witness: starting a sign-in clears it, so as long as it reads
    // "önceki" Enter has started nothing.
    ui.login_message = "önceki";
    ui.account_busy = true;
    frames(3);
    harness.press(Key::Enter, draw());
    frame();
    EXPECT_EQ(ui.login_message, "önceki") << "nothing started";

    // Same fields, same key, only the busy flag differs. This half proves that Enter does reach
    // the form, without which the first half would pass for the wrong reason.
    ui.account_busy = false;
    ui.login_focus = true;
    frames(3);
    harness.press(Key::Enter, draw());
    EXPECT_FALSE(ui.login_message.has_value());
    EXPECT_TRUE(ui.account_busy) << "the sign-in task started";
}

TEST_F(Screens, SignInCodeFieldOnlyWithTwoFactor) {
    app->account_ui.login_mode = app::account_ui::LoginMode::Login;
    frames(2);
    EXPECT_FALSE(shown("login-Doğrulama kodu"));
    EXPECT_FALSE(shown("Doğrulama kodu"));
    // The code field follows this flag alone; the mode stays Login and no other field is touched.
    app->account_ui.two_factor = true;
    frame();
    EXPECT_TRUE(shown("login-Doğrulama kodu"));
    // Every mode's title and main button.
    using M = app::account_ui::LoginMode;
    const std::pair<M, const char*> titles[] = {{M::Register, "Hesap oluştur"},
                                                {M::Verify, "E-postanızı doğrulayın"},
                                                {M::ResetRequest, "Parola sıfırlama"},
                                                {M::ResetConfirm, "Yeni parola (en az 10 karakter)"}};
    // The modes are set directly, one after another on the same open window, so each title must
    // come from the current mode with nothing left from the previous one. All four must offer the
    // way back to the sign-in form.
    for (const auto& [mode, text] : titles) {
        app->account_ui.login_mode = mode;
        frames(2);
        EXPECT_TRUE(shown(text)) << text;
        EXPECT_TRUE(shown("Girişe dön"));
    }
}

TEST_F(Screens, PortalLinkOpensTheBrowserOnceFromTheHomePage) {
    app->account_ui.portal_url = "https://portal.ornek.com";
    app->account_ui.login_mode = app::account_ui::LoginMode::Login;
    frames(2);
    ASSERT_TRUE(harness.click("Hesap oluştur", draw()));
    EXPECT_EQ(app->account_ui.login_mode, app::account_ui::LoginMode::Login) << "the mode stays";
    frames(5);
    // The fake runs as a process of its own, so its record appears some time after the click and
    // has to be waited for.
    auto runs = screens_test::wait_runs(bin, "xdg-open", 1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{(bin / "xdg-open").string(), "https://portal.ornek.com/register"}));
    frames(5);
    // That something does not happen cannot be waited for. The frames above give the app the
    // chance to open the link again, and the pause gives such a second process time to leave its
    // record before the count.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(screens_test::recorded_runs(bin, "xdg-open").size(), 1u);

    // Something that is not a web address is dropped.
    app->account_ui.open_url = "file:///etc/passwd";
    frames(3);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(screens_test::recorded_runs(bin, "xdg-open").size(), 1u);
    // The request is emptied although nothing was started; if it stayed, it would come up again in
    // each later frame.
    EXPECT_FALSE(app->account_ui.open_url.has_value());
}

// ---- Partner dialog and recent cards -------------------------------------------------------------

TEST_F(Screens, PartnerDialogTrimsFocusesAndConnects) {
    app->connect_id = "123 456 789";
    // The filter opens the dialog as soon as the field holds nine digits; the blanks between the
    // groups do not count.
    app::id_entry_filter(*app);
    frames(3);
    // Three blanks are trimmed to nothing, so this is the empty-password case: an error, the
    // dialog still open and no viewer started.
    harness.type("   ", draw());
    harness.press(Key::Enter, draw());
    EXPECT_EQ(app->connect_error, "Parolayı girin.");
    EXPECT_TRUE(app->partner_dialog_open);
    EXPECT_TRUE(viewer_tasks.empty());

    app->partner_password = "  gizli  ";
    frames(2);
    harness.press(Key::Enter, draw());
    ASSERT_EQ(viewer_tasks.size(), 1u);
    // The ID goes out as bare digits although it was typed in groups, and the password loses its
    // outer blanks: "  gizli  " arrives as "gizli".
    EXPECT_EQ(viewer_tasks[0].config.target_id, "123456789");
    EXPECT_EQ(viewer_tasks[0].config.password, "gizli");
    EXPECT_FALSE(app->partner_dialog_open);

    // Back on the main pages, the same ID again focuses the open session.
    app::apply_quality_presets(*app, false, 0);
    app->connect_id = "123456789";
    app::id_entry_filter(*app);
    // A different password on purpose: the session is found by its ID alone, so what is typed here
    // starts no second task.
    app->partner_password = "başka";
    frames(3);
    harness.press(Key::Enter, draw());
    EXPECT_EQ(viewer_tasks.size(), 1u);
    // Index 0 is the session opened in the first half, the only one there is.
    EXPECT_EQ(app->focused_session, std::optional<std::size_t>(0));
    EXPECT_FALSE(app->partner_dialog_open);
}

TEST_F(Screens, PartnerDialogEscapeCancels) {
    app->connect_id = "123456789";
    app::id_entry_filter(*app);
    frames(3);
    // Nothing is clicked first, so this also relies on the dialog giving its password field the
    // focus. Escape then has to empty a field that is still being edited.
    harness.type("yarım", draw());
    harness.press(Key::Escape, draw());
    EXPECT_FALSE(app->partner_dialog_open);
    EXPECT_EQ(app->partner_password, "");
}

TEST_F(Screens, RecentCardsFirstFourAndThumbnailsReadOnce) {
    frame();
    EXPECT_FALSE(shown("Son bağlantılar"));

    // Five IDs for four places. The malformed "12345" takes the fourth place like any other, which
    // pushes the last ID out.
    app->settings.recent = {"111222333", "444555666", "777888999", "12345", "222333444"};
    const auto thumbs_dir = config_dir() / "thumbs";
    std::filesystem::create_directories(thumbs_dir);
    testsupport::write_text(thumbs_dir / "111222333.png", "not a png");
    // A valid picture of 4 by 4 pixels with 4 bytes each, 64 bytes in all, next to the broken file
    // above, so one load succeeds and the other fails in the same frame.
    app::thumbs::Thumbnail t{std::vector<std::uint8_t>(4 * 4 * 4, 200), 4, 4};
    ASSERT_TRUE(app::thumbs::save_thumbnail("444555666", t, config_dir()));
    frame();
    EXPECT_TRUE(shown("Son bağlantılar"));
    EXPECT_TRUE(shown("recent:111222333"));
    EXPECT_TRUE(shown("recent:12345"));
    EXPECT_TRUE(shown("12345")) << "an ID that is not nine digits shows as stored";
    EXPECT_FALSE(shown("recent:222333444")) << "only the first four";
    EXPECT_TRUE(harness.gui().texture_by_name("thumb-444555666").has_value());
    // A failed load leaves an entry without a value. The entry is what keeps the file from being
    // read in every frame, so "tried and failed" must stay distinct from "not tried yet", which
    // has no entry at all.
    ASSERT_TRUE(app->thumb_cache.contains("111222333"));
    EXPECT_FALSE(app->thumb_cache.at("111222333").has_value());

    // The broken file is not read again, even once it is whole.
    ASSERT_TRUE(app::thumbs::save_thumbnail("111222333", t, config_dir()));
    frames(3);
    EXPECT_FALSE(app->thumb_cache.at("111222333").has_value());
    EXPECT_FALSE(harness.gui().texture_by_name("thumb-111222333").has_value());

    // A stored ID that is not nine digits is refused with a message and opens no dialog, while the
    // next card does open it and shows its ID in groups of three.
    ASSERT_TRUE(harness.click("recent:12345", draw()));
    EXPECT_EQ(app->connect_error, std::string(app::kBadIdMessage));
    EXPECT_FALSE(app->partner_dialog_open);
    ASSERT_TRUE(harness.click("recent:777888999", draw()));
    EXPECT_EQ(app->connect_id, "777 888 999");
    EXPECT_TRUE(app->partner_dialog_open);
}

// ---- Consent dialogs ------------------------------------------------------------------------------

TEST_F(Screens, ConsentDenyLogsOnceAndExpiryLogsNoAnswer) {
    host(hev::IncomingRequest{"987654321", std::nullopt, 30});
    frames(2);
    EXPECT_TRUE(shown("987 654 321"));
    EXPECT_TRUE(shown("ekranınızı görmek ve kontrol etmek istiyor."));
    EXPECT_FALSE(shown("Teknisyen cihazı: 987 654 321"));
    // The label is the whole seconds left plus one: 31 while exactly 30 s remain, 30 once any time
    // has passed. How much passes before the click is not fixed, so either label is accepted, and
    // the second click is tried only if the first found nothing.
    ASSERT_TRUE(harness.click("Reddet (31)", draw()) || harness.click("Reddet (30)", draw()));
    EXPECT_EQ(commands_of<hcmd::ConsentAnswer>(), std::vector<hcmd::ConsentAnswer>{hcmd::ConsentAnswer{false}});
    // The close that follows the user's own answer must not add a "no answer" entry to the one the
    // click wrote.
    host(hev::ConsentClosed{});
    frames(2);
    // Reads the file again on each call, so it includes whatever was logged since the last one.
    auto denied = [&] {
        std::vector<app::host_ui::AuditEntry> out;
        for (auto& e : audit_file())
            if (e.kind == app::host_ui::AuditKind::Denied) out.push_back(e);
        return out;
    };
    ASSERT_EQ(denied().size(), 1u);

    // With a name in the request, the name takes the place of the ID in the heading, the sentence
    // changes, and the ID moves to a line of its own.
    host(hev::IncomingRequest{"987654321", std::string("Ayşe Teknisyen"), 30});
    frames(2);
    EXPECT_TRUE(shown("Ayşe Teknisyen"));
    EXPECT_TRUE(shown("destek için ekranınıza bağlanmak istiyor."));
    EXPECT_TRUE(shown("Teknisyen cihazı: 987 654 321"));
    // The request closes with no button pressed. It is logged as denied too, and only the detail
    // text tells it from a real refusal, whose detail is empty.
    host(hev::ConsentClosed{});
    frames(2);
    const auto log = denied();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].detail, "yanıt verilmedi");
    EXPECT_EQ(log[0].detail, "");
    EXPECT_FALSE(app->pending_request.has_value());
}

TEST_F(Screens, RecordConsentBothWays) {
    // The log entries name the other side of the running session, so there has to be one.
    app->host_session = app::HostSession{"987654321", app->now()};
    // Allow comes first on purpose: the second turn starts with the recording on, so the refusal
    // must actively turn it off and not merely leave it.
    for (const bool allow : {true, false}) {
        app->record_request = true;
        frames(2);
        ASSERT_TRUE(harness.click(allow ? "İzin ver" : "Reddet", draw()));
        EXPECT_FALSE(app->record_request);
        EXPECT_EQ(app->recording, allow);
        EXPECT_EQ(commands_of<hcmd::RecordConsent>(), std::vector<hcmd::RecordConsent>{hcmd::RecordConsent{allow}});
    }
    const auto log = audit_file();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].kind, app::host_ui::AuditKind::RecordAllowed);
    EXPECT_EQ(log[1].kind, app::host_ui::AuditKind::RecordDenied);
    EXPECT_EQ(log[1].who, "987654321");
}

// ---- Permanent password ---------------------------------------------------------------------------

TEST_F(Screens, UnattendedDialogSetsAndRemoves) {
    frame();
    ASSERT_TRUE(harness.click("Katılımsız erişim", draw()));
    ASSERT_TRUE(app->unattended_dialog.has_value());
    app->unattended_dialog->password = " boşluklu parola";
    app->unattended_dialog->confirm = " boşluklu parola";
    frames(2);
    ASSERT_TRUE(harness.click("Etkinleştir", draw()));
    // The dialog stays open with the error and nothing goes to the host, so the lines below can
    // still write to its fields.
    EXPECT_EQ(app->unattended_dialog->error, "Parolanın başında veya sonunda boşluk olamaz.");
    EXPECT_TRUE(commands_of<hcmd::SetPassword>().empty());
    app->unattended_dialog->password = "kalıcıparola";
    app->unattended_dialog->confirm = "kalıcıparola";
    ASSERT_TRUE(harness.click("Etkinleştir", draw()));
    EXPECT_FALSE(app->unattended_dialog.has_value());
    EXPECT_EQ(commands_of<hcmd::SetPassword>(),
              std::vector<hcmd::SetPassword>{hcmd::SetPassword{std::string("kalıcıparola")}});

    // No answer comes back from a host in this test, so the flag that a password is in force is
    // set by hand; with it the dialog offers to change or remove the password.
    app->password_fixed = true;
    app->unattended_dialog = app::UnattendedDialog{};
    frames(2);
    EXPECT_TRUE(shown("Parolayı değiştir"));
    ASSERT_TRUE(harness.click("Devre dışı bırak", draw()));
    // Removal travels as the same command as setting, with no password in it.
    EXPECT_EQ(commands_of<hcmd::SetPassword>(), std::vector<hcmd::SetPassword>{hcmd::SetPassword{std::nullopt}});
    EXPECT_FALSE(app->unattended_dialog.has_value());
    EXPECT_FALSE(app->settings.unattended.has_value());
}

// ---- Customer screens ------------------------------------------------------------------------------

class CustomerScreens : public Screens {
protected:
    // Builds the app a second time, now with a brand, in place of the plain one from the base
    // SetUp. The brand is what makes the customer state exist, which the tests below dereference
    // without a check.
    void SetUp() override {
        Screens::SetUp();
        app::AppInit init;
        init.brand = app::brand::Brand{.name = "Ornek Destek", .message = "Merhaba"};
        make_app(std::move(init));
    }
};

TEST_F(CustomerScreens, ElevatedRestartStartsPkexecAndKeepsRunning) {
    // When the process already counts as elevated, there is nothing to restart for and the button
    // is left out.
    platform::set_elevation_override(true);
    frame();
    EXPECT_FALSE(shown("Yönetici olarak yeniden başlat"));
    EXPECT_TRUE(shown("Kapat"));
    EXPECT_TRUE(shown("Merhaba"));

    platform::set_elevation_override(false);
    // Success and failure of the started program must look the same to this copy, which keeps
    // running in both cases.
    for (const int code : {0, 126}) {
        SCOPED_TRACE(code);
        // Emptying the folder also removes the record of the previous turn, so the single run
        // expected below belongs to this one.
        std::filesystem::remove_all(bin);
        std::filesystem::create_directories(bin);
        screens_test::write_fake(bin, "pkexec", code);
        frame();
        ASSERT_TRUE(harness.click("Yönetici olarak yeniden başlat", draw()));
        const auto runs = screens_test::wait_runs(bin, "pkexec", 1);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0], (std::vector<std::string>{(bin / "pkexec").string(), platform::executable_path()->string()}));
        // Leaves time for the fake to exit, so that the frames after it run with its result
        // available.
        std::this_thread::sleep_for(100ms);
        frames(3);
        EXPECT_TRUE(commands_of<hcmd::Shutdown>().empty());
        EXPECT_TRUE(harness.gui().commands.empty()) << "the copy neither closes nor minimises";
    }
}

TEST_F(CustomerScreens, SupportFormSendsTrimmedNameOnly) {
    app->customer->brand.team = "TEAM2345";
    // A name of blanks only counts as missing, and the form sends nothing.
    app->customer->support_name = "   ";
    frames(3);
    ASSERT_TRUE(harness.click("Destek iste", draw()));
    EXPECT_TRUE(commands_of<hcmd::RequestSupport>().empty());
    app->customer->support_name = "  Ali Veli ";
    // The note is trimmed like the name: " yazıcı " goes out as "yazıcı".
    app->customer->support_note = " yazıcı ";
    ASSERT_TRUE(harness.click("Destek iste", draw()));
    const std::vector<hcmd::RequestSupport> expected{hcmd::RequestSupport{"TEAM2345", "Ali Veli", "yazıcı"}};
    EXPECT_EQ(commands_of<hcmd::RequestSupport>(), expected);
    // The waiting state is put in by hand because no host confirms the request here. Cancelling
    // returns to Idle at once, without waiting for an answer.
    app->customer->support = app::support_state::Queued{"Ekip"};
    frame();
    ASSERT_TRUE(harness.click("Talebi iptal et", draw()));
    EXPECT_EQ(commands_of<hcmd::CancelSupport>().size(), 1u);
    EXPECT_TRUE(std::holds_alternative<app::support_state::Idle>(app->customer->support));
}

// ---- Banner and received files ---------------------------------------------------------------------

TEST_F(Screens, BannerCommands) {
    app->host_session = app::HostSession{"987654321", app->now()};
    app->recording = true;
    frame();
    EXPECT_TRUE(shown("987 654 321 bağlı"));
    EXPECT_TRUE(shown("● Kaydediliyor"));
    ASSERT_TRUE(harness.click("Sohbet", draw()));
    EXPECT_TRUE(app->host_chat.open);
    // The app clears its own flag in the same click that sends the command, so the mark is gone in
    // the next frame whatever the host replies.
    ASSERT_TRUE(harness.click("Kaydı durdur", draw()));
    EXPECT_FALSE(app->recording);
    EXPECT_EQ(commands_of<hcmd::StopRecording>().size(), 1u);
    frame();
    EXPECT_FALSE(shown("● Kaydediliyor"));
    ASSERT_TRUE(harness.click("Bağlantıyı kes", draw()));
    EXPECT_EQ(commands_of<hcmd::EndSession>().size(), 1u);
}

TEST_F(Screens, ReceivedFilesNewestThreeAndFolderButton) {
    // The list belongs to the test and is handed over by reference; the window itself empties it
    // when closed.
    std::vector<app::ReceivedFile> files;
    for (int i = 1; i <= 4; ++i) {
        files.push_back(app::received_file(dir / "gelen" / ("dosya" + std::to_string(i) + ".txt"), app->now()));
    }
    auto draw_strip = [&](bool service) {
        // `service` is captured by copy because the parameter is gone by the time the returned
        // function runs; `files` lives in the test body and stays a reference.
        return [&, service](app::toolkit::Gui&) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(1280, 300));
            ImGui::Begin("strip");
            app::received_files_window(service, files);
            ImGui::End();
        };
    };
    harness.frame(draw_strip(true));
    harness.frame(draw_strip(true));
    EXPECT_TRUE(shown("Dosya alındı: dosya4.txt"));
    EXPECT_TRUE(shown("Dosya alındı: dosya2.txt"));
    // Of files 1 to 4 the newest three are 4, 3 and 2, so the first one received is left out.
    EXPECT_FALSE(shown("Dosya alındı: dosya1.txt"));
    // With `service` true the strip offers no button for the folder; the same list drawn with
    // false does.
    EXPECT_FALSE(shown("Klasörü aç"));
    harness.frame(draw_strip(false));
    ASSERT_TRUE(harness.click("Klasörü aç", draw_strip(false)));
    const auto runs = screens_test::wait_runs(bin, "xdg-open", 1);
    ASSERT_EQ(runs.size(), 1u);
    // The program gets the folder that holds the file, not the file itself.
    EXPECT_EQ(runs[0], (std::vector<std::string>{(bin / "xdg-open").string(), (dir / "gelen").string()}));
    ASSERT_TRUE(harness.click("Kapat", draw_strip(false)));
    // Closing drops the whole list, including the fourth file that was never on show.
    EXPECT_TRUE(files.empty());
}

}  // namespace
