// The event pump: the HostEvent and AccountEvent tables, the order of the frame's steps, the
// periodic work and the installer start.
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include "app/updater/updater.hpp"
#include "core/update/update.hpp"
#include "tests/app_pump/fixture.hpp"
#include "tools/demo/harness/time_scale.hpp"

namespace pump_test {
namespace {

namespace hev = core::host::event;
namespace hcmd = core::host::command;
using app::account_ui::AccountEvent;
using app::account_ui::LoginMode;
using app::host_ui::AuditKind;
using app::toolkit::WindowCommand;
using core::account::AccountError;

using EventPump = AppFixture;

// Why a host session ended goes to the log, and whether it had started; so does the loss of a
// registered signalling connection (the server's bye to the viewer), but not each failed attempt
// after it.
TEST_F(EventPump, WhyAHostSessionEndedIsLogged) {
    // Registering first matters for the signalling errors further down: the test expects the loss
    // of this registration to be logged, and no error after it.
    host(hev::Registered{"123456789", "abcdefghij"});
    // This end and the next arrive before a session has started. One carries a deny reason, logged
    // by its wire name user_ended, the other free text, logged as it stands.
    host(hev::SessionEnded{core::host::end::Bye{core::net::DenyReason::UserEnded}});
    host(hev::SessionEnded{core::host::end::Text{"offer MAC invalid"}});
    host(hev::SessionStarted{"333333333"});
    // This end follows the start for 333333333, so its log line names that viewer. Ended{} carries
    // no reason, hence the fixed wording expected below.
    host(hev::SessionEnded{core::host::end::Ended{}});
    host(hev::SignalError{"kopuk"});
    host(hev::Connecting{});
    // No new registration lies between the two errors, so this one counts as a failed attempt and
    // must add no log line.
    host(hev::SignalError{"kopuk"});
    // One frame works through the eight queued events, so their order in the queue decides what is
    // logged.
    logic();
    const std::string log = testsupport::read_text(config_dir() / "tavrune.log");
    EXPECT_NE(log.find("[host] session ended before it started: bye user_ended\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[host] session ended before it started: offer MAC invalid\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[host] session with 333333333 ended: ended here or by a bye without a reason\n"), std::string::npos) << log;
    // The search restarts one character past the previous hit. Without the + 1 it would find the
    // same line again and never end.
    std::size_t errors = 0;
    for (auto at = log.find("[host] signalling: kopuk\n"); at != std::string::npos;
         at = log.find("[host] signalling: kopuk\n", at + 1))
        ++errors;
    EXPECT_EQ(errors, 1u) << log;
}

TEST_F(EventPump, HostEventTable) {
    // One row of the table: before puts the app into a state by hand, the events are queued
    // together, and check looks at the app after a single frame. States between two events of a
    // row are therefore not visible to check.
    struct Case {
        const char* name;
        std::function<void(app::App&)> before;
        std::vector<core::host::HostEvent> events;
        std::function<void(app::App&)> check;
    };
    const auto none = [](app::App&) {};
    std::vector<Case> cases;
    cases.push_back(Case{"registered", none, {hev::Registered{"123456789", "abcdefghij"}}, [](app::App& a) {
                         EXPECT_EQ(a.host_id, "123456789");
                         EXPECT_EQ(a.host_password, "abcdefghij");
                         EXPECT_EQ(a.server_state, app::ServerState(app::server_state::Online{}));
                     }});
    cases.push_back(Case{"signal error, then connecting", none, {hev::SignalError{"kopuk"}}, [](app::App& a) {
                         EXPECT_EQ(a.server_state, app::ServerState(app::server_state::Error{"kopuk"}));
                     }});
    cases.push_back(Case{"password", none, {hev::Password{"yeni"}}, [](app::App& a) { EXPECT_EQ(a.host_password, "yeni"); }});
    // ConsentClosed names no viewer, so the denial has to go to whichever request is pending at
    // that moment, here 222222222. The first request was replaced and gets no denial of its own.
    cases.push_back(Case{"second request replaces the first; only it is denied", none,
                     {hev::IncomingRequest{"111111111", std::nullopt, 30},
                      hev::IncomingRequest{"222222222", std::string("Ayşe"), 30}, hev::ConsentClosed{}},
                     [](app::App& a) {
                         EXPECT_FALSE(a.pending_request);
                         // Two requests and one denial make three entries; a denial for the
                         // replaced request as well would make four. The list is newest first, so
                         // index 0 is the denial and index 1 the second request.
                         ASSERT_EQ(a.audit.size(), 3u);
                         EXPECT_EQ(a.audit[0].kind, AuditKind::Denied);
                         EXPECT_EQ(a.audit[0].who, "222222222");
                         EXPECT_EQ(a.audit[0].detail, "yanıt verilmedi");
                         EXPECT_EQ(a.audit[1].kind, AuditKind::Request);
                         EXPECT_EQ(a.audit[1].detail, "Ayşe");
                     }});
    cases.push_back(Case{"consent deadline", none, {hev::IncomingRequest{"111111111", std::nullopt, 30}},
                     [](app::App& a) {
                         ASSERT_TRUE(a.pending_request);
                         // The exact comparison works because the app reads the test's clock,
                         // which stands still until a test advances it. With a running clock the
                         // difference would already be below 30 s.
                         EXPECT_EQ(a.pending_request->deadline - a.now(), 30s);
                     }});
    // A chat line, a received file and a notice are planted as leftovers of an earlier session;
    // the start must clear them so the new viewer's session does not begin with them.
    cases.push_back(Case{"session start clears the host side", [](app::App& a) {
                         a.host_chat.lines.push_back({true, "eski"});
                         a.received_files.push_back({});
                         a.notice = "x";
                     },
                     {hev::SessionStarted{"333333333"}}, [](app::App& a) {
                         ASSERT_TRUE(a.host_session);
                         EXPECT_EQ(a.host_session->viewer_id, "333333333");
                         EXPECT_TRUE(a.host_chat.lines.empty());
                         EXPECT_TRUE(a.received_files.empty());
                         EXPECT_FALSE(a.notice);
                         // Using at(0) makes an empty audit list throw, which the test framework
                         // reports as a failure; operator[] would be undefined behaviour there.
                         EXPECT_EQ(a.audit.at(0).kind, AuditKind::Allowed);
                     }});
    // The recording flags are reset even when no session was open, but the audit entry and the
    // notice belong to a session that really existed, so neither may appear here.
    cases.push_back(Case{"session end without a session", [](app::App& a) {
                         a.record_request = true;
                         a.recording = true;
                     },
                     {hev::SessionEnded{core::host::end::Ended{}}}, [](app::App& a) {
                         EXPECT_FALSE(a.record_request);
                         EXPECT_FALSE(a.recording);
                         EXPECT_TRUE(a.audit.empty());
                         EXPECT_FALSE(a.notice);
                     }});
    // Start and end arrive in the same frame. The end must still find the session the start has
    // just created, and its audit entry lands in front of the one for the start.
    cases.push_back(Case{"session end", none,
                     {hev::SessionStarted{"333333333"}, hev::SessionEnded{core::host::end::Ended{}}},
                     [](app::App& a) {
                         EXPECT_FALSE(a.host_session);
                         EXPECT_EQ(a.notice, "Son bağlantı sona erdi.");
                         EXPECT_EQ(a.audit.at(0).kind, AuditKind::Ended);
                     }});
    // The code itself is not kept for the user to see; the busy mark shows that an account request
    // was started with it.
    cases.push_back(Case{"claim code starts the link", none, {hev::ClaimCode{"K0D", 600}},
                     [](app::App& a) { EXPECT_TRUE(a.account_ui.account_busy); }});
    cases.push_back(Case{"server error", none, {hev::ServerError{"Sunucu hatası: Internal"}},
                     [](app::App& a) { EXPECT_EQ(a.notice, "Sunucu hatası: Internal"); }});
    cases.push_back(Case{"password fixed", none, {hev::PasswordFixed{true}},
                     [](app::App& a) { EXPECT_TRUE(a.password_fixed); }});
    // Outside customer mode app.customer is empty. The support events must be ignored there,
    // neither creating it nor reaching into it.
    cases.push_back(Case{"support in normal mode changes nothing", none,
                     {hev::SupportQueued{"Ekip"}, hev::SupportClaimed{"Ali"}, hev::SupportFailed{"x"}},
                     [](app::App& a) { EXPECT_FALSE(a.customer); }});
    // The counter starts at 3 so that the check can tell a reset from a missing increment: an
    // incoming message opens the chat, which marks the lines as read, and the count goes to 0
    // instead of 4.
    cases.push_back(Case{"chat opens the window", [](app::App& a) { a.host_chat.unread = 3; }, {hev::Chat{"merhaba"}},
                     [](app::App& a) {
                         ASSERT_EQ(a.host_chat.lines.size(), 1u);
                         EXPECT_FALSE(a.host_chat.lines[0].mine);
                         EXPECT_TRUE(a.host_chat.open);
                         EXPECT_EQ(a.host_chat.unread, 0u);
                     }});
    // FileReceived carries a path but no viewer. The audit entry takes its ID from the running
    // session, so SessionStarted has to come first, and the shown name is the last part of the
    // path.
    cases.push_back(Case{"file received", none, {hev::SessionStarted{"444444444"}, hev::FileReceived{"/tmp/in/rapor.pdf"}},
                     [](app::App& a) {
                         ASSERT_EQ(a.received_files.size(), 1u);
                         EXPECT_EQ(a.received_files[0].name, "rapor.pdf");
                         EXPECT_EQ(a.audit.at(0).kind, AuditKind::FileReceived);
                         EXPECT_EQ(a.audit.at(0).who, "444444444");
                         EXPECT_EQ(a.audit.at(0).detail, "rapor.pdf");
                     }});
    // The byte ff cannot occur in UTF-8, yet a POSIX file name may contain it. It is replaced by
    // U+FFFD, the bytes EF BF BD, before the name reaches the list or the audit. In both literals
    // the dot ends the hex escape; a hex digit in its place would be read as part of it.
    cases.push_back(Case{"file name that is not text", none, {hev::FileReceived{std::string("/tmp/in/a\xff.txt")}},
                     [](app::App& a) {
                         ASSERT_EQ(a.received_files.size(), 1u);
                         EXPECT_EQ(a.received_files[0].name, "a\xEF\xBF\xBD.txt");
                         EXPECT_EQ(a.audit.at(0).detail, "a\xEF\xBF\xBD.txt");
                     }});
    // With a total of 0 there is no ratio to compute, so 7 of 0 bytes is shown as 100 percent and
    // no division by zero may happen.
    cases.push_back(Case{"progress with total 0", none, {hev::FileProgress{"a.bin", 7, 0}}, [](app::App& a) {
                         ASSERT_TRUE(a.status_line);
                         EXPECT_EQ(a.status_line->text, "Gönderiliyor a.bin · %100");
                     }});
    // When the flag is false the first field holds the reason of the failure, and the status line
    // shows it after the fixed prefix.
    cases.push_back(Case{"file sent failed", none, {hev::FileSent{"disk dolu", false}}, [](app::App& a) {
                         EXPECT_EQ(a.status_line->text, "Gönderilemedi: disk dolu");
                     }});
    // This row and the next differ in the SessionStarted event alone: a request to record is taken
    // up while a viewer is connected and dropped otherwise.
    cases.push_back(Case{"record request without a session is ignored", none, {hev::RecordRequested{}},
                     [](app::App& a) { EXPECT_FALSE(a.record_request); }});
    cases.push_back(Case{"record request during a session", none, {hev::SessionStarted{"5"}, hev::RecordRequested{}},
                     [](app::App& a) { EXPECT_TRUE(a.record_request); }});
    cases.push_back(Case{"record stopped", [](app::App& a) { a.recording = true; }, {hev::RecordStopped{}},
                     [](app::App& a) { EXPECT_FALSE(a.recording); }});

    // An ASSERT that fails inside a check lambda leaves that lambda and not the loop, so the
    // remaining rows still run; the trace adds the row's name to the failure message.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new app for the row keeps audit entries, notices and sessions of the row before out of
        // its checks. Rows that expect an audit list of an exact size depend on this.
        make_app({});
        c.before(*app);
        for (auto& e : c.events) host(e);
        logic();
        c.check(*app);
    }
}

TEST_F(EventPump, CustomerModeSupportStates) {
    app::AppInit init;
    init.brand = app::brand::Brand{};
    init.brand->name = "Destek A.Ş.";
    make_app(std::move(init));
    // Setting a brand in AppInit is what puts the app into customer mode; the following steps read
    // customer without checking it again.
    ASSERT_TRUE(app->customer);
    host(hev::SupportQueued{""});
    logic();
    // The waiting state is shown with the name from the brand, not with one from the event.
    EXPECT_EQ(app->customer->support, app::SupportState(app::support_state::Queued{"Destek A.Ş."}));
    host(hev::SupportClaimed{"Ali"});
    logic();
    EXPECT_EQ(app->customer->support, app::SupportState(app::support_state::Claimed{"Ali"}));
    // The start of the session ends the wait for support, so the state returns from Claimed to
    // Idle even though no support event says so.
    host(hev::SessionStarted{"123456789"});
    logic();
    EXPECT_EQ(app->customer->support, app::SupportState(app::support_state::Idle{}));
}

TEST_F(EventPump, CredLineOnlyUnderUiTest) {
    // Capturing starts before the first registration, so a line printed without the variable set
    // would be caught too. The final comparison is on the whole output: the first ID and password
    // must be absent from it.
    testing::internal::CaptureStdout();
    host(hev::Registered{"123456789", "abcdefghij"});
    logic();
    env.set("TAVRUNE_UI_TEST", "");
    host(hev::Registered{"987654321", "0123456789"});
    logic();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CRED 987654321 0123456789\n");
}

// Builds the event list by moving its arguments in, from left to right. A braced initializer list
// would copy its elements, which fails for an alternative that can only be moved.
template <class... V>
std::vector<AccountEvent::Value> values(V&&... v) {
    std::vector<AccountEvent::Value> out;
    (out.emplace_back(std::forward<V>(v)), ...);
    return out;
}

core::account::Me me_of(const std::string& email) { return core::account::Me{"id-" + email, email, true, std::nullopt}; }

TEST_F(EventPump, AccountEventTable) {
    // Same scheme as the host table, but before sees the account part of the app alone, and check
    // gets the app as const and cannot alter it.
    struct Case {
        const char* name;
        std::function<void(app::account_ui::AccountUi&)> before;
        std::vector<AccountEvent::Value> events;
        std::function<void(const app::App&)> check;
    };
    const auto none = [](app::account_ui::AccountUi&) {};
    // The number is the same for each error built here, so the rows tell the errors apart by their
    // code text alone.
    const auto api = [](std::string code) { return AccountError{AccountError::Api{std::move(code), 400}}; };
    std::vector<Case> cases;
    cases.push_back(Case{"restored without an account", none, values(AccountEvent::SessionRestored{}),
                     [](const app::App& a) { EXPECT_FALSE(a.account_ui.me); }});
    // The form is filled in completely first. A sign-in that succeeds must leave neither the typed
    // password nor the code behind, and clearing login_mode closes the window.
    cases.push_back(Case{"logged in", [](auto& ui) {
                         ui.two_factor = true;
                         ui.login_code = "123";
                         ui.login_password = "gizli";
                         ui.login_mode = LoginMode::Login;
                         ui.login_message = "x";
                     },
                     values(AccountEvent::LoggedIn{me_of("a@b.c")}), [](const app::App& a) {
                         const auto& ui = a.account_ui;
                         EXPECT_FALSE(ui.two_factor);
                         EXPECT_TRUE(ui.login_code.empty());
                         EXPECT_TRUE(ui.login_password.empty());
                         EXPECT_FALSE(ui.login_mode);
                         EXPECT_FALSE(ui.login_message);
                         EXPECT_EQ(ui.me->email, "a@b.c");
                         EXPECT_TRUE(ui.account_busy);  // the refresh started
                     }});
    cases.push_back(Case{"registered", none, values(AccountEvent::Registered{}), [](const app::App& a) {
                         EXPECT_EQ(a.account_ui.login_mode, LoginMode::Verify);
                         EXPECT_TRUE(a.account_ui.login_focus);
                         EXPECT_TRUE(a.account_ui.login_message_is_info);
                         EXPECT_EQ(a.account_ui.login_message,
                                   "Adresinize bir doğrulama kodu gönderdik. Kodu aşağıya yapıştırın.");
                     }});
    // The old password is wiped when the form moves on to ResetConfirm, so it cannot be taken for
    // the new one.
    cases.push_back(Case{"reset requested", [](auto& ui) { ui.login_password = "p"; }, values(AccountEvent::ResetRequested{}),
                     [](const app::App& a) {
                         EXPECT_EQ(a.account_ui.login_mode, LoginMode::ResetConfirm);
                         EXPECT_TRUE(a.account_ui.login_password.empty());
                     }});
    cases.push_back(Case{"password changed", none, values(AccountEvent::PasswordChanged{}), [](const app::App& a) {
                         EXPECT_EQ(a.account_ui.login_mode, LoginMode::Login);
                         EXPECT_EQ(a.account_ui.login_message, "Parola değişti. Şimdi giriş yapabilirsiniz.");
                     }});
    cases.push_back(Case{"uploaded ids add up", none,
                     values(AccountEvent::SessionsUploaded{{"a"}}, AccountEvent::SessionsUploaded{{"b", "c"}}),
                     [](const app::App& a) {
                         // Marked synced in the same frame and the list emptied.
                         EXPECT_TRUE(a.account_ui.uploaded_ids.empty());
                     }});
    cases.push_back(Case{"claimed", none, values(AccountEvent::Claimed{core::account::Claim{"../x", "t"}}),
                     [](const app::App& a) {
                         // Taken by the claimed-session step, which refuses the ID.
                         EXPECT_FALSE(a.account_ui.pending_claim);
                         EXPECT_TRUE(a.sessions.empty());
                         EXPECT_FALSE(a.account_ui.queue_error);
                     }});
    // Success and failure of a claim arrive in the same event type, as a value or as an error. The
    // error is shown as queue_error.
    cases.push_back(Case{"claim failed", none, values(AccountEvent::Claimed{std::unexpected(api("already_claimed"))}),
                     [](const app::App& a) { EXPECT_TRUE(a.account_ui.queue_error); }});
    // A team update with a notice means that the action succeeded, so the input field is emptied
    // and the notice is marked as information rather than as an error.
    cases.push_back(Case{"team with notice", [](auto& ui) { ui.team_input = "x"; },
                     values(AccountEvent::Team{app::account_ui::TeamUpdate{{}, std::string("Ekip kuruldu.")}}),
                     [](const app::App& a) {
                         EXPECT_EQ(a.account_ui.team_notice, "Ekip kuruldu.");
                         EXPECT_TRUE(a.account_ui.team_notice_is_info);
                         EXPECT_TRUE(a.account_ui.team_input.empty());
                     }});
    cases.push_back(Case{"team use_portal", [](auto& ui) { ui.portal_url = "https://portal.ornek"; },
                     values(AccountEvent::Team{std::unexpected(api("use_portal"))}), [](const app::App& a) {
                         EXPECT_EQ(a.account_ui.open_url, "https://portal.ornek/remote/ekip");
                         EXPECT_FALSE(a.account_ui.team_notice_is_info);
                         EXPECT_TRUE(a.account_ui.team_notice);
                     }});
    // Without a known portal address there is nothing to append the path to, so open_url must stay
    // empty instead of holding a bare path.
    cases.push_back(Case{"team use_portal without a portal", none, values(AccountEvent::Team{std::unexpected(api("use_portal"))}),
                     [](const app::App& a) { EXPECT_FALSE(a.account_ui.open_url); }});
    // The request for a second factor is kept in the form's state, with focus and an informational
    // message, but the event does not open the window by itself. It is a further step of the
    // sign-in, so account_error stays empty.
    cases.push_back(Case{"two factor while the window is closed", none,
                     values(AccountEvent::Error{api("two_factor_required")}), [](const app::App& a) {
                         EXPECT_TRUE(a.account_ui.two_factor);
                         EXPECT_TRUE(a.account_ui.login_focus);
                         EXPECT_TRUE(a.account_ui.login_message_is_info);
                         EXPECT_TRUE(a.account_ui.login_message);
                         EXPECT_FALSE(a.account_ui.login_mode);
                         EXPECT_FALSE(a.account_ui.account_error);
                     }});
    // Where an error is shown depends on the sign-in window. Here login_mode is empty, so the text
    // goes to account_error; in the next row the window is open and the text goes to
    // login_message.
    cases.push_back(Case{"logged out on a page", [](auto& ui) {
                         ui.me = me_of("a@b.c");
                         ui.account_loaded = true;
                     },
                     values(AccountEvent::Error{AccountError::logged_out()}), [](const app::App& a) {
                         EXPECT_FALSE(a.account_ui.me);
                         EXPECT_FALSE(a.account_ui.account_loaded);
                         EXPECT_TRUE(a.account_ui.account_error);
                         EXPECT_FALSE(a.account_ui.login_message);
                     }});
    cases.push_back(Case{"error in the sign-in window", [](auto& ui) { ui.login_mode = LoginMode::Login; },
                     values(AccountEvent::Error{api("bad_credentials")}), [](const app::App& a) {
                         EXPECT_TRUE(a.account_ui.login_message);
                         EXPECT_FALSE(a.account_ui.login_message_is_info);
                         EXPECT_FALSE(a.account_ui.account_error);
                     }});
    // The general error opens the portal address unchanged, unlike the team event above, which
    // appends the path of the team page.
    cases.push_back(Case{"use_portal error opens the portal", [](auto& ui) { ui.portal_url = "https://p"; },
                     values(AccountEvent::Error{api("use_portal")}),
                     [](const app::App& a) { EXPECT_EQ(a.account_ui.open_url, "https://p"); }});
    cases.push_back(Case{"portal url", none, values(AccountEvent::PortalUrl{"https://p"}),
                     [](const app::App& a) { EXPECT_EQ(a.account_ui.portal_url, "https://p"); }});
    // notice holds a single text, so the second event replaces it with the same words and the user
    // sees one message. The busy mark shows the refresh that follows a link.
    cases.push_back(Case{"device linked twice, one notice", none, values(AccountEvent::DeviceLinked{}, AccountEvent::DeviceLinked{}),
                     [](const app::App& a) {
                         EXPECT_EQ(a.notice, "Cihaz hesabınıza eklendi.");
                         EXPECT_TRUE(a.account_ui.account_busy);
                     }});

    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_app({});
        c.before(app->account_ui);
        // The events are moved out of the row, which is why the loop takes it by non-const
        // reference and why a row can be played once.
        for (auto& e : c.events) account(std::move(e));
        logic();
        c.check(*app);
    }
}

TEST_F(EventPump, SnapshotReplacesTheListsTogether) {
    app->account_ui.account_error = "eski hata";
    // One old device is planted while the snapshot brings none. An empty list afterwards proves
    // that the lists are replaced; merging would leave the old device in place.
    app->account_ui.devices = {core::account::Device{}};
    auto snapshot = std::make_unique<app::account_ui::AccountSnapshot>();
    snapshot->address_book.entries.push_back(core::account::Entry{.id = "e1", .device_id = "123456789"});
    account(AccountEvent::Snapshot{std::move(snapshot)});
    logic();
    EXPECT_TRUE(app->account_ui.account_loaded);
    EXPECT_FALSE(app->account_ui.account_error);
    EXPECT_EQ(app->account_ui.address_book.entries.size(), 1u);
    EXPECT_TRUE(app->account_ui.devices.empty());
}

TEST_F(EventPump, BusyIsClearedBeforeEachEvent) {
    // A refresh started by the event itself stays marked; an event of another kind clears it.
    app->account_ui.account_busy = true;
    // The mark is cleared first and then set again, because a restored account starts a refresh.
    // PortalUrl below starts no request, so after it the mark stays cleared.
    account(AccountEvent::SessionRestored{me_of("a@b.c")});
    logic();
    EXPECT_TRUE(app->account_ui.account_busy);
    account(AccountEvent::PortalUrl{std::nullopt});
    logic();
    EXPECT_FALSE(app->account_ui.account_busy);
}

TEST_F(EventPump, EventsOfAnOlderSignInAreDropped) {
    // The number is read before the bump, so both events below carry the sign-in that is no longer
    // current. They go through tx directly to keep that number.
    const auto old_generation = app->account_ui.client->generation();
    app->account_ui.client->bump_generation();
    app->account_ui.account_busy = true;
    app->account_ui.tx.send(AccountEvent{old_generation, AccountEvent::LoggedIn{me_of("eski@b.c")}});
    // The portal address does not depend on who is signed in, so this event takes effect even with
    // an old number; the old LoggedIn must not set me.
    app->account_ui.tx.send(AccountEvent{old_generation, AccountEvent::PortalUrl{"https://p"}});
    logic();
    EXPECT_FALSE(app->account_ui.me);
    // The busy mark has to fall although the sign-in was dropped. Otherwise it would stay set with
    // no request left to clear it, and it holds back the periodic refresh.
    EXPECT_FALSE(app->account_ui.account_busy);
    EXPECT_EQ(app->account_ui.portal_url, "https://p");
}

TEST_F(EventPump, UploadedIdsMarkRecordsSyncedAndRewriteTheFile) {
    app->history = {app::Record{.id = "1-0", .start = 1, .device = "111111111"},
                    app::Record{.id = "2-0", .start = 2, .device = "222222222"}};
    // 9-9 matches no record and must be ignored; 2-0 marks the second record and leaves the first
    // one unsynced.
    account(AccountEvent::SessionsUploaded{{"2-0", "9-9"}});
    logic();
    EXPECT_FALSE(app->history[0].synced);
    EXPECT_TRUE(app->history[1].synced);
    // The rewrite runs on the history writer's thread, not in the frame.
    ASSERT_TRUE(app->history_writer);
    // The file may be read after the flush has returned true, not before: until then the rewrite
    // can still be waiting on the other thread.
    ASSERT_TRUE(app->history_writer->flush(5s));
    EXPECT_TRUE(app->history_writer->last_status().has_value());
    const auto text = testsupport::read_text(config_dir() / "history.jsonl");
    EXPECT_NE(text.find("\"2-0\""), std::string::npos);
}

TEST_F(EventPump, ServiceModeMinimisesOnceAndRaisesOnANewRequest) {
    app::AppInit init;
    init.service_mode = true;
    make_app(std::move(init));
    auto& commands = harness.gui().commands;
    logic();
    // The first frame minimises the window; the second must give no command, or the user could not
    // keep it open.
    EXPECT_EQ(commands, std::vector<WindowCommand>{WindowCommand::Minimise});
    commands.clear();
    logic();
    EXPECT_TRUE(commands.empty());

    // The raise compares with the state before this frame's host events.
    host(hev::IncomingRequest{"111111111", std::nullopt, 30});
    logic();
    // The order counts: a minimised window has to be restored before it can be brought to the
    // front and focused.
    EXPECT_EQ(commands, (std::vector<WindowCommand>{WindowCommand::Restore, WindowCommand::FrontAndFocus}));
    commands.clear();
    // A request is already pending when this frame begins, so the new one replaces it without
    // raising the window a second time.
    host(hev::IncomingRequest{"222222222", std::nullopt, 30});
    logic();
    EXPECT_TRUE(commands.empty());

    // A close request minimises instead.
    harness.gui().close_requested_now = true;
    logic();
    harness.gui().close_requested_now = false;
    // CancelClose comes first, so that the program goes on running and the window is merely
    // minimised.
    EXPECT_EQ(commands, (std::vector<WindowCommand>{WindowCommand::CancelClose, WindowCommand::Minimise}));
}

TEST_F(EventPump, RaiseFlagIsTakenOnce) {
    app->raise_flag->store(true);
    logic();
    EXPECT_EQ(harness.gui().commands,
              (std::vector<WindowCommand>{WindowCommand::Restore, WindowCommand::FrontAndFocus}));
    // The flag is shared and atomic; the frame that acts on it also resets it, so one request to
    // raise gives one raise.
    EXPECT_FALSE(app->raise_flag->load());
    harness.gui().commands.clear();
    harness.gui().close_requested_now = true;  // outside service mode the window closes
    logic();
    // An empty list means that no CancelClose was sent, so the close goes ahead, and also that the
    // raise was not repeated.
    EXPECT_TRUE(harness.gui().commands.empty());
}

TEST_F(EventPump, MissedPeriodsGiveOneAction) {
    sign_in();
    // Signing in sets the start of the refresh period to the present time, and the test measures
    // from there.
    const auto start = app->now();
    clock.advance(15s);
    logic();
    EXPECT_EQ(app->refresh_at, start);  // exactly 15 s is not more than 15 s
    EXPECT_FALSE(app->account_ui.account_busy);

    clock.advance(100s);
    logic();
    // 115 s have passed, room for seven periods of 15 s, yet a single refresh is started and its
    // mark jumps to now.
    EXPECT_EQ(app->refresh_at, app->now());
    EXPECT_EQ(app->history_sync_at, app->now());
    EXPECT_TRUE(app->account_ui.account_busy);
    // The periods start again from now, not from where they would have been.
    clock.advance(10s);
    logic();
    // 125 s after the start the mark stands at 115 s and is 10 s old, so nothing is due. Had it
    // moved in steps of 15 s it would stand at 105 s, be 20 s old, and start another refresh.
    EXPECT_EQ(app->refresh_at, app->now() - 10s);
}

TEST_F(EventPump, RefreshIsHeldBackWhileBusyButItsPeriodRestarts) {
    sign_in();
    app->account_ui.account_busy = true;
    clock.advance(16s);
    logic();
    // The mark moves although no refresh was started. The next attempt is therefore a full period
    // away and does not follow at once when the running request ends.
    EXPECT_EQ(app->refresh_at, app->now());
}

TEST_F(EventPump, QueuePollOnlyInATeam) {
    sign_in();
    // A waiting request in the list is not enough to poll: without a team the mark stays where it
    // was, 6 s back.
    app->account_ui.queue = {core::account::SupportRequest{}};
    clock.advance(6s);
    logic();
    EXPECT_EQ(app->queue_poll_at, app->now() - 6s);
    app->account_ui.team.team = core::account::TeamInfo{};
    // The clock has not moved since the last frame. The poll is due at once because the 6 s were
    // still counted while there was no team.
    logic();
    EXPECT_EQ(app->queue_poll_at, app->now());
}

TEST_F(EventPump, SignedInWindowRepaintsWithinFiveSeconds) {
    logic();
    // Signed out there is no periodic account work, so the frame asks for no later repaint.
    EXPECT_TRUE(harness.gui().repaint_delays.empty());
    sign_in();
    logic();
    ASSERT_FALSE(harness.gui().repaint_delays.empty());
    // Frames run on demand, so without this request an idle window would not reach the checks for
    // the refresh and the queue.
    EXPECT_EQ(harness.gui().repaint_delays.back(), std::chrono::nanoseconds(5s));
}

TEST_F(EventPump, ClaimedRequestOpensASessionWithItsTicket) {
    app->account_ui.pending_claim = core::account::Claim{"123456789", "bilet"};
    logic();
    ASSERT_EQ(viewer_tasks.size(), 1u);
    EXPECT_EQ(viewer_tasks[0].config.target_id, "123456789");
    // The ticket of the claim takes the place of the password in the viewer's configuration.
    EXPECT_EQ(viewer_tasks[0].config.password, "bilet");
    // The claim is consumed by the frame that opens the session; left in place, it would be acted
    // on again in the next one.
    EXPECT_FALSE(app->account_ui.pending_claim);
}

TEST_F(EventPump, ClaimWithABadDeviceIdOpensNothing) {
    // The IDs are a path, eight digits, nine digits with a leading zero, and a good ID followed by
    // one more character. The last shows that the whole text must match, not just its beginning.
    for (const char* id : {"../x", "12345678", "012345678", "123456789/"}) {
        app->account_ui.pending_claim = core::account::Claim{id, "bilet"};
        logic();
        EXPECT_TRUE(viewer_tasks.empty()) << id;
        EXPECT_TRUE(app->sessions.empty()) << id;
    }
}

// A staged installer that leaves a mark when it runs.
struct StagedInstaller {
    std::filesystem::path path;
    // The script creates this file when it runs, so its presence proves a start and its content
    // shows the arguments.
    std::filesystem::path mark;
    // The hash of the script as it was staged. Tests hand it over in Ready, and it no longer fits
    // once the file is changed.
    std::string sha256;
};

StagedInstaller stage_installer(const std::filesystem::path& dir) {
    StagedInstaller s{dir / "tavrune-setup-9.9.9.exe", dir / "ran", {}};
    // The first line lets a POSIX system run the file through the shell whatever its extension.
    // echo joins the arguments with spaces into one line; the mark's path stands in single quotes
    // and must not contain one itself.
    const std::string script = "#!/bin/sh\necho \"$@\" > '" + s.mark.string() + "'\n";
    testsupport::write_text(s.path, script);
    ::chmod(s.path.c_str(), 0755);
    // The hash is taken from the text in memory, so it is right as long as the file holds exactly
    // these bytes.
    s.sha256 = core::update::sha256_hex(script);
    return s;
}

// Until the installer (a process of its own) has left its mark; bounded far past its start.
bool wait_for_file(const std::filesystem::path& p) {
    return testsupport::eventually(
        [&] {
            std::error_code ec;
            // The shell creates the file before echo writes to it, so existence alone would be too
            // early; a size above 0 means the line has begun to arrive. For a missing file
            // file_size returns the largest value, which is also above 0, hence the check of ec.
            return std::filesystem::file_size(p, ec) > 0 && !ec;
        },
        tools::demo::scaled(30s), 25ms);
}

TEST_F(EventPump, ReadyInstallerWaitsForTheLastSessionThenStartsOnce) {
    const auto staged = stage_installer(dir.path());
    // An open viewer session makes the program busy, so the ready installer has to wait.
    open("123456789");
    core::update::set_update_status(*app->update_status,
                                    {core::update::UpdateStatus::Ready{staged.path, "9.9.9", staged.sha256}});
    logic();
    EXPECT_TRUE(std::holds_alternative<core::update::UpdateStatus::Ready>(app->update_status->read()->value));

    // The session ends by itself; in the same frame the program is still busy.
    viewer(0, core::viewer::event::Ended{core::viewer::end::Failed{"kopma"}});
    logic();
    EXPECT_TRUE(app->sessions.empty());
    EXPECT_TRUE(std::holds_alternative<core::update::UpdateStatus::Ready>(app->update_status->read()->value));

    // The sessions were already gone when this frame began, so now the installer is started and
    // the status moves from Ready to Installing.
    logic();
    EXPECT_EQ(app->update_status->read()->value,
              core::update::UpdateStatus(core::update::UpdateStatus::Installing{"9.9.9"}).value);
    ASSERT_TRUE(wait_for_file(staged.mark));
    EXPECT_EQ(testsupport::read_text(staged.mark), "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART\n");
    // With the mark removed, a second start would create it again, which the check after the next
    // frame looks for.
    std::filesystem::remove(staged.mark);
    logic();
    // A start that must not happen can only be given time to show itself; 200 ms is that time.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(std::filesystem::exists(staged.mark));
}

TEST_F(EventPump, InstallerChangedAfterReadyIsNotStarted) {
    const auto staged = stage_installer(dir.path());
    core::update::set_update_status(*app->update_status,
                                    {core::update::UpdateStatus::Ready{staged.path, "9.9.9", staged.sha256}});
    // The new script writes the same mark, so running it would be noticed. The status still
    // carries the hash of the first script, and that mismatch must stop the start.
    testsupport::write_text(staged.path, "#!/bin/sh\necho changed > '" + staged.mark.string() + "'\n");
    logic();
    // The hash runs on the installer thread: the frame only announces the start.
    std::optional<core::update::UpdateStatus> status;
    // At most 400 rounds of 25 ms, about 10 s, for the other thread to compute the hash and report
    // Failed.
    for (int i = 0; i < 400; ++i) {
        status = app->update_status->read();
        if (status && std::holds_alternative<core::update::UpdateStatus::Failed>(status->value)) break;
        std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(status && std::holds_alternative<core::update::UpdateStatus::Failed>(status->value));
    // The mark is looked for some time after Failed was reported, so that a process started in
    // spite of it would have had time to write.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(std::filesystem::exists(staged.mark));
}

TEST_F(EventPump, BusyHostSideHoldsTheInstallerBack) {
    const auto staged = stage_installer(dir.path());
    host(hev::IncomingRequest{"111111111", std::nullopt, 30});
    // This frame turns the event into a pending request before the installer becomes ready. No
    // session is open, so the unanswered request alone must hold the installer back.
    logic();
    core::update::set_update_status(*app->update_status,
                                    {core::update::UpdateStatus::Ready{staged.path, "9.9.9", staged.sha256}});
    logic();
    EXPECT_TRUE(std::holds_alternative<core::update::UpdateStatus::Ready>(app->update_status->read()->value));
}

}  // namespace
}  // namespace pump_test
