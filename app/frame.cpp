// The window frame: which panels and dialogs exist in this frame, in which order and with what;
// the answers of the screens turned into commands, tasks and field changes. And the exit.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "app/account/account_tasks.hpp"
#include "app/account/device_names.hpp"
#include "app/app.hpp"
#include "app/frame.hpp"
#include "app/screen_set.hpp"
#include "app/screens/main_window/screen_helpers.hpp"
#include "app/session_pump.hpp"
#include "app/sessions/session_files.hpp"
#include "app/sessions/viewer_sessions.hpp"
#include "app/theme/layout.hpp"
#include "app/theme/theme.hpp"
#include "base/utf8.hpp"
#include "core/helpers.hpp"
#include "proto/relay/device_key.hpp"

namespace app {

namespace {

namespace hcmd = core::host::command;
namespace vcmd = core::viewer::command;
using account_ui::LoginMode;
using host_ui::AuditKind;
using namespace std::chrono_literals;

// The whole span as told to consent_window. The moment the countdown ends is the request's own
// deadline, which this value does not set.
constexpr auto kConsentCountdown = 30s;
constexpr auto kCopyNoticeFresh = 2s;
// How long the exit waits for the history writer at most (a 10,000-record rewrite takes about
// 10 ms, its sync on a slow disk tens of milliseconds).
constexpr auto kExitHistoryLimit = 2s;
constexpr std::string_view kEmptyPasswordMessage = "Parolayı girin.";
// This text and the next one also serve as marks: unattended_window compares app.notice with them
// to know whether a notice is its own to clear.
constexpr std::string_view kUnsavedPasswordNotice = "Kalıcı parola kaydedilemedi; program kapanana kadar geçerli.";
constexpr std::string_view kUnremovedPasswordNotice =
    "Kalıcı parola kaldırılamadı; bu parolayla cihaza hâlâ onaysız bağlanılabilir.";

constexpr theme::Colour kBannerBackground = theme::rgb(30, 27, 75);
constexpr theme::Colour kReceivedBackground = theme::rgb(232, 248, 241);
constexpr theme::Colour kSessionDark = theme::rgb(23, 21, 58);

theme::Colour colour_of(Rgba8 c) { return theme::Colour{c.r, c.g, c.b, c.a}; }

std::string trimmed(std::string_view s) { return std::string(base::trim_white_space(s)); }

// Lets an ID be typed with separators: "123 456-789" becomes "123456789". Text without digits
// gives an empty string.
std::string ascii_digits(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c >= '0' && c <= '9') out.push_back(c);
    }
    return out;
}

// The index holds only until app.sessions changes; closing a session shifts those behind it.
std::optional<std::size_t> session_index(const App& app, std::string_view target_id) {
    for (std::size_t i = 0; i < app.sessions.size(); ++i) {
        if (app.sessions[i].target_id == target_id) return i;
    }
    return std::nullopt;
}

// ---- Incoming session ---------------------------------------------------------------------------

// Below the banner while a session runs; it stays after the session until "Kapat" or the next one.
void received_files_strip(App& app, ScreenSet& screens) {
    if (app.received_files.empty()) return;
    theme::top_panel("received_files", {.background = kReceivedBackground},
                     [&] { screens.received_files_window(app.service_mode, app.received_files); });
}

// Needs app.host_session, which App::ui checks. The banner is drawn first and its answers are
// applied after its panel is done, so a chat opened by this click already shows in the same frame.
void incoming_session(App& app, toolkit::Gui& gui, ScreenSet& screens) {
    HostBannerAnswer banner;
    theme::top_panel("session_banner", {.min = 20, .background = kBannerBackground}, [&] {
        banner = screens.host_banner(*app.host_session, app.host_chat.open, app.host_chat.unread, app.status_line,
                                     app.recording);
    });
    // Only asks for the end: host_session is left as it is here, so the banner stays until that
    // field is cleared elsewhere.
    if (banner.disconnect) app.host_tx.send(hcmd::EndSession{});
    if (banner.toggle_chat) {
        app.host_chat.open = !app.host_chat.open;
        // Opening the chat marks everything as read; closing it leaves the counter alone.
        if (app.host_chat.open) app.host_chat.unread = 0;
    }
    if (banner.send_file) spawn_file_picker(app.host_tx);
    if (banner.stop_recording) {
        app.host_tx.send(hcmd::StopRecording{});
        // Cleared at once without waiting for the host's reply, so the next banner no longer shows
        // a recording.
        app.recording = false;
    }
    received_files_strip(app, screens);
    if (app.host_chat.open) {
        if (auto text = screens.chat_panel(app.host_chat, gui, "host_chat")) app.host_tx.send(hcmd::SendChat{*text});
    }
    // Keeps the banner redrawn at least once a second when no input arrives.
    gui.request_repaint_after(1s);
}

// ---- Consent ------------------------------------------------------------------------------------

void consent(App& app, toolkit::Gui& gui, ScreenSet& screens) {
    // Without a customer brand this is the same colour as brand::kDefaultAccent.
    const Rgba8 accent = app.customer ? app.customer->accent : Rgba8{91, 61, 245, 255};
    const auto left = app.pending_request->deadline - app.now();
    // Past the deadline the difference is negative; the window is given zero instead.
    const auto remaining = std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(left), std::chrono::nanoseconds{0});
    ConsentAnswer answer = ConsentAnswer::None;
    theme::modal("consent", {}, [&] {
        answer = screens.consent_window(*app.pending_request, app.customer, remaining, kConsentCountdown, accent);
    });
    if (answer != ConsentAnswer::None) {
        const bool allow = answer == ConsentAnswer::Allow;
        app.host_tx.send(hcmd::ConsentAnswer{allow});
        // Takes the request out, which closes the dialog from the next frame on, while its
        // viewer_id is still at hand for the audit entry.
        auto request = std::exchange(app.pending_request, std::nullopt);
        // Only a refusal is recorded here and ends the claim; an allowed request leaves nothing
        // more to do than the command already sent.
        if (!allow) {
            audit(app, AuditKind::Denied, request->viewer_id, "");
            end_claim_without_session(app);
        }
    }
    // The countdown has to move without input, hence four frames a second.
    gui.request_repaint_after(250ms);
}

// ---- Sign-in window -----------------------------------------------------------------------------

void start_sign_in_task(account_ui::AccountUi& ui, LoginMode mode, const std::string& email,
                        const std::string& password, const std::string& code) {
    // The old message goes and the busy mark is set before a task is spawned, so neither can
    // overwrite what the task reports. Each mode uses only some of the arguments. Email and code
    // are trimmed, but the password is passed exactly as typed, since spaces may be part of it.
    ui.login_message.reset();
    ui.account_busy = true;
    switch (mode) {
        case LoginMode::Login:
            // The code goes along only once ui.two_factor is set; before that the login is tried
            // with email and password alone.
            account_ui::spawn_login(ui, trimmed(email), password,
                                    ui.two_factor ? std::optional(trimmed(code)) : std::nullopt);
            break;
        case LoginMode::Register:
            account_ui::spawn_account_task(ui, account_ui::register_task(account_ui::task_context(ui), trimmed(email), password));
            break;
        case LoginMode::Verify:
            account_ui::spawn_account_task(ui, account_ui::verify_email_task(account_ui::task_context(ui), trimmed(code)));
            break;
        case LoginMode::ResetRequest:
            account_ui::spawn_account_task(ui, account_ui::reset_request_task(account_ui::task_context(ui), trimmed(email)));
            break;
        case LoginMode::ResetConfirm:
            account_ui::spawn_account_task(
                ui, account_ui::reset_confirm_task(account_ui::task_context(ui), trimmed(code), password));
            break;
    }
}

void sign_in_window(App& app, toolkit::Gui& gui, ScreenSet& screens) {
    auto& ui = app.account_ui;
    // Copied because the answer may change ui.login_mode below, while a submit must still run for
    // the form that was on screen. App::ui guarantees that the mode is set.
    const LoginMode shown = *ui.login_mode;
    LoginAnswer answer;
    const auto frame = theme::modal("account", {.width = 360}, [&] { answer = screens.login_window(shown, ui); });
    // The form as it was submitted: a close in the same frame empties the password below.
    const std::string email = ui.login_email;
    const std::string password = ui.login_password;
    const std::string code = ui.login_code;

    // Two levels: an empty outer value means no change, a set outer value holding nothing means
    // close the window. A click on the backdrop or Escape closes it whatever the window answered.
    std::optional<std::optional<LoginMode>> change = answer.mode;
    if (frame.backdrop_clicked || frame.escape) change = std::optional<LoginMode>{};
    if (change) {
        ui.login_mode = *change;
        ui.login_focus = true;
        ui.login_message.reset();
        // A change of form or a close empties the password, while the email and code fields are
        // not touched here.
        ui.login_password.clear();
    }
    // Runs even when the window was closed in this same frame, which is why it works on the
    // copies. It comes after the change so that the message reset above cannot wipe anything the
    // task sets.
    if (answer.submit) start_sign_in_task(ui, shown, email, password, code);
    // Frames keep coming while the window is open, so a change made by a running task appears
    // without input.
    gui.request_repaint_after(250ms);
}

// ---- Permanent password -------------------------------------------------------------------------

void unattended_window(App& app, ScreenSet& screens) {
    UnattendedAnswer answer;
    theme::modal("unattended", {.width = 420}, [&] {
        answer = screens.unattended_password_window(*app.unattended_dialog, app.host_session, app.password_fixed);
    });
    // Two levels again: a set outer value is a decision, and an empty inner one means the password
    // is to be removed. A decision takes precedence over a plain close.
    if (answer.result) {
        const std::optional<std::string>& password = *answer.result;
        // Storing is tried first because its outcome decides whether the host is told at all.
        // Setting a password reaches the host whether or not it was stored; removing one reaches
        // it only when the stored copy is gone too.
        const bool stored = wrap_secret(app.settings, password);
        if (!password && !stored) {
            // config.json still holds the password and opens the device with it after a restart:
            // it stays in force now too, and the window says so instead of showing it off.
            app.notice = std::string(kUnremovedPasswordNotice);
        } else {
            // In force either way: a password that could not be stored lasts until the program ends.
            app.host_tx.send(hcmd::SetPassword{password});
            if (!stored) {
                app.notice = std::string(kUnsavedPasswordNotice);
            } else if (app.notice == kUnsavedPasswordNotice || app.notice == kUnremovedPasswordNotice) {
                app.notice.reset();  // what it said of an earlier try no longer holds
            }
        }
        // The dialog closes even when storing failed; the notice carries the failure on.
        app.unattended_dialog.reset();
    } else if (answer.close) {
        app.unattended_dialog.reset();
    }
}

// ---- Partner password ---------------------------------------------------------------------------

void partner_window(App& app, toolkit::Gui& gui, ScreenSet& screens) {
    PartnerAnswer answer;
    theme::modal("partner-password", {.width = 360}, [&] {
        answer = screens.partner_password_window(app.connect_id, app.partner_password, app.connect_error);
    });
    // Cancel wins over connect. It forgets the password and the error but keeps connect_id, so the
    // typed ID is still there.
    if (answer.cancel) {
        app.partner_dialog_open = false;
        app.partner_password.clear();
        app.connect_error.reset();
        return;
    }
    if (!answer.connect) return;
    const std::string target = ascii_digits(app.connect_id);
    // A bad ID or an empty password sets the error and returns with the dialog still open, so the
    // user can correct the entry.
    if (!proto::relay::check_id(target)) {
        app.connect_error = std::string(kBadIdMessage);
        return;
    }
    // Trimmed here, unlike the account password in sign_in_window, so a password of blanks alone
    // counts as empty.
    std::string password = trimmed(app.partner_password);
    if (password.empty()) {
        app.connect_error = std::string(kEmptyPasswordMessage);
        return;
    }
    app.connect_error.reset();
    // A target that is already open only gets the focus, and the typed password is discarded.
    // connect_id is emptied only when a new session is opened; target and password are copies, so
    // clearing the fields first does them no harm.
    if (auto open = session_index(app, target)) {
        app.partner_password.clear();
        apply_quality_presets(app, true, *open);
    } else {
        app.partner_password.clear();
        app.connect_id.clear();
        open_session(app, gui, target, password);
    }
    app.partner_dialog_open = false;
}

// ---- Record consent -----------------------------------------------------------------------------

void record_consent(App& app, ScreenSet& screens) {
    ConsentAnswer answer = ConsentAnswer::None;
    theme::modal("record-consent", {}, [&] { answer = screens.record_consent_window(); });
    // No answer yet: record_request stays set and the question is drawn again in the next frame.
    if (answer == ConsentAnswer::None) return;
    const bool allow = answer == ConsentAnswer::Allow;
    app.record_request = false;
    app.host_tx.send(hcmd::RecordConsent{allow});
    // Set from the answer at once, so the banner follows without waiting for the host.
    app.recording = allow;
    // The session may have ended while the question was open; the entry then carries an empty
    // viewer ID.
    audit(app, allow ? AuditKind::RecordAllowed : AuditKind::RecordDenied,
          app.host_session ? app.host_session->viewer_id : std::string(), "");
}

// ---- Main area ----------------------------------------------------------------------------------

void customer_area(App& app, toolkit::Gui& gui, ScreenSet& screens) {
    auto& customer = *app.customer;
    // While the chat is open, incoming_session has already drawn it, so the brand's header, footer
    // and buttons give way to an empty white panel.
    if (app.host_chat.open && app.host_session) {
        theme::central_panel("quick_main", {.background = theme::palette::white}, [] {});
        return;
    }
    const auto accent = colour_of(customer.accent);
    theme::top_panel("quick_head", {.background = accent},
                     [&] { screens.branded_header(customer.logo, customer.brand.name); });
    theme::bottom_panel("quick_foot",
                        {.background = theme::palette::white, .border = theme::palette::border, .padding = ImVec2(20, 10)},
                        [&] { screens.footer(app, gui); });
    // It scrolls: with the session banner above it the buttons at its foot no longer fit.
    theme::central_panel("quick_main",
                         {.background = theme::palette::white, .padding = ImVec2(28, 22), .scroll = true},
                         [&] { screens.quick_support_screen(customer.brand.message, app, customer.accent, gui); });
}

// Draws the tabs, then applies the answers in a fixed order: disconnect, close, focus. The answers
// hold indexes from before any close, so disconnect must come first and focus has to be
// translated.
void session_tab_row(App& app, toolkit::Gui& gui, ScreenSet& screens) {
    session::TabAnswers tabs;
    theme::top_panel("tabs", {.exact = 52, .background = kSessionDark, .padding = ImVec2(10, 0)},
                     [&] { tabs = screens.session_tabs(app, gui); });
    // Only the command is sent; the entry and its tab stay until they are closed.
    if (tabs.disconnect && *tabs.disconnect < app.sessions.size()) {
        app.sessions[*tabs.disconnect].handle.commands.send(vcmd::Disconnect{});
    }
    std::optional<std::size_t> closed;
    if (tabs.close && *tabs.close < app.sessions.size()) {
        close_session(app, gui, *tabs.close);
        closed = tabs.close;
    }
    // close_session has dropped the focus, and this puts it back where the user asked for it. The
    // indexes are compared with the list's size after the removal.
    auto focus = focus_after_close(tabs.focus, closed);
    if (focus) {
        if (!focus->session) {
            apply_quality_presets(app, false, 0);
        } else if (*focus->session < app.sessions.size()) {
            apply_quality_presets(app, true, *focus->session);
        }
    }
}

// `index` must be valid on entry, which normal_area checks. `entry` refers into app.sessions, so
// it must not be used once close_session has run; that is why the cancel step stands last.
void focused_session_area(App& app, toolkit::Gui& gui, ScreenSet& screens, std::size_t index) {
    auto& entry = app.sessions[index];
    // A tab that came to the front in this frame shows its newest picture at once.
    (void)session::show_newest_picture(entry, gui);
    // Taken once, so the chat panel and the background agree within the frame.
    const bool connected = std::holds_alternative<session_status::Connected>(entry.status);
    if (connected && entry.chat.open) {
        if (auto text = screens.chat_panel(entry.chat, gui, "viewer_chat")) {
            entry.handle.commands.send(vcmd::SendChat{*text});
        }
    }
    // The address book's name for the device if there is one, otherwise its formatted ID.
    const std::string title =
        address_book_name(app.account_ui, entry.target_id).value_or(format_device_id(entry.target_id));
    session_ui::ViewAnswer view;
    // Black while connected is the window's clear colour: no fill under the picture.
    theme::central_panel("session", {.background = connected ? theme::Colour{0, 0, 0, 0} : kSessionDark},
                         [&] { view = screens.session_view(app.sessions[index], title, gui, app.now()); });
    if (view.cancel && index < app.sessions.size()) {
        // Must precede close_session, which removes the entry and with it the sender this command
        // goes through.
        app.sessions[index].handle.commands.send(vcmd::Disconnect{});
        close_session(app, gui, index);
    }
}

void normal_area(App& app, toolkit::Gui& gui, ScreenSet& screens) {
    // Comes before focused_session is read, because a click on the tabs may close a session or
    // move the focus in this very frame.
    if (!app.sessions.empty()) session_tab_row(app, gui, screens);
    if (app.focused_session) {
        if (*app.focused_session < app.sessions.size()) focused_session_area(app, gui, screens, *app.focused_session);
        return;
    }
    theme::left_panel("sidebar", {.exact = 262, .background = theme::palette::panel},
                      [&] { screens.sidebar(app, gui); });
    theme::central_panel("main", {.background = theme::palette::panel}, [&] { screens.top_strip(app, gui); });
}

}  // namespace

// Translates a focus index from before a close to the list after it. With session 1 closed, a
// focus on 3 becomes 2, a focus on 0 stays 0, and a focus on 1 becomes none because that session
// is gone. A missing choice, or one that names no session, passes through unchanged.
std::optional<session::FocusChoice> focus_after_close(std::optional<session::FocusChoice> focus,
                                                      std::optional<std::size_t> closed) {
    if (!focus || !closed || !focus->session) return focus;
    if (*focus->session == *closed) return std::nullopt;
    if (*focus->session > *closed) return session::FocusChoice{*focus->session - 1};
    return focus;
}

// One set for the whole program, built on the first call and kept from frame to frame.
ScreenSet& screen_set() {
    static ScreenSet set;
    return set;
}

// Draws one frame: the incoming session's panels, then the dialogs, then the main area. Each
// condition also guards the function behind it, which dereferences that field unchecked. The
// dialogs are independent, so several can show in one frame, and an answer given in one already
// affects what is drawn after it.
void App::ui(toolkit::Gui& gui) {
    auto& screens = screen_set();
    if (host_session) {
        incoming_session(*this, gui, screens);
    } else {
        received_files_strip(*this, screens);
    }
    if (pending_request) consent(*this, gui, screens);
    if (account_ui.login_mode) sign_in_window(*this, gui, screens);
    if (unattended_dialog) unattended_window(*this, screens);
    if (partner_dialog_open) partner_window(*this, gui, screens);
    if (record_request) record_consent(*this, screens);
    if (customer) {
        customer_area(*this, gui, screens);
    } else {
        normal_area(*this, gui, screens);
    }
    // Brings the frame in which the notice has expired without any input. A frame at 1.9 s asks
    // for one at about 2.4 s, which is past the 2 s limit and asks for no more.
    if (copy_notice && now() - copy_notice->at < kCopyNoticeFresh) gui.request_repaint_after(500ms);
}

// Only queues the commands and does not wait for them to be carried out; App::on_exit supplies the
// time for that.
void send_exit_commands(App& app) {
    app.host_tx.send(hcmd::Shutdown{});
    for (auto& entry : app.sessions) entry.handle.commands.send(vcmd::Disconnect{});
}

void App::on_exit() {
    send_exit_commands(*this);
    // Fixed before the flush, so both waits overlap. A flush of 50 ms leaves about 150 ms to
    // sleep; one of 1 s has used up the pause, and sleep_until returns at once.
    const auto pause_end = std::chrono::steady_clock::now() + 200ms;
    // A history rewrite still in the writer would be lost by _Exit: it shares the pause and may
    // outlast it, up to a bound that a stuck disk cannot stretch.
    if (history_writer) (void)history_writer->flush(kExitHistoryLimit);
    std::this_thread::sleep_until(pause_end);
    // The runtime, capture and clipboard threads still run: no destructors after this point, only
    // the buffered output is written out.
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace app
