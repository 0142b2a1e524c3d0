// The per-frame event pump: what the background produced since the last frame (host events,
// account events, each viewer session's events and picture) applied to the state, due work
// started and the window commands of service mode given. It never waits.
#include <algorithm>
#include <chrono>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/account/account_tasks.hpp"
#include "app/app.hpp"
#include "app/pump_rules.hpp"
#include "app/records/time_text.hpp"
#include "app/session_pump.hpp"
#include "app/sessions/session_files.hpp"
#include "app/toolkit/text_bounds.hpp"
#include "app/toolkit/utf8_repair.hpp"
#include "app/updater/updater.hpp"
#include "base/env.hpp"
#include "core/account/error_text.hpp"
#include "core/helpers.hpp"
#include "proto/relay/device_key.hpp"

namespace app {

namespace {

namespace hev = core::host::event;
using account_ui::AccountEvent;
using account_ui::LoginMode;
using host_ui::AuditKind;
using namespace std::chrono_literals;

constexpr auto kHistorySyncPeriod = 45s;
constexpr auto kRefreshPeriod = 15s;
constexpr auto kQueuePeriod = 5s;
constexpr auto kSignedInRepaint = 5s;
// The host asks for 30 seconds; a wild value must not overflow the deadline.
constexpr std::uint64_t kLongestConsentWait = 24 * 60 * 60;

constexpr std::string_view kDeviceLinkedNotice = "Cihaz hesabınıza eklendi.";
constexpr std::string_view kSessionEndedNotice = "Son bağlantı sona erdi.";
constexpr std::string_view kFileRequestedStatus = "Teknisyen bir dosya istedi; açılan pencereden seçin.";

std::string host_session_viewer(const App& app) { return app.host_session ? app.host_session->viewer_id : std::string(); }

void set_status_line(App& app, std::string text) { app.status_line = StatusLine{std::move(text), app.now()}; }

// ---- HostEvent ----------------------------------------------------------------------------------

void apply_host_event(App& app, core::host::HostEvent event) {
    // The event is visited by reference and belongs to this call, so the branches move its strings
    // out; whatever logs or audits a string has to come before the move. The last branch asserts
    // the type that is left, so a new kind of event does not compile until it has a branch.
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, hev::Connecting>) {
                app.server_state = server_state::Connecting{};
            } else if constexpr (std::is_same_v<E, hev::Registered>) {
                core::log_line("host", fmt::format("online as {}", e.device_id));
                if (base::env_var("TAVRUNE_UI_TEST")) print_cred_line(e.device_id, e.password);
                app.host_id = std::move(e.device_id);
                app.host_password = std::move(e.password);
                app.server_state = server_state::Online{};
            } else if constexpr (std::is_same_v<E, hev::SignalError>) {
                // The loss of a registered connection, once; the failed attempts after it are not logged.
                if (std::holds_alternative<server_state::Online>(app.server_state)) {
                    core::log_line("host", fmt::format("signalling: {}", e.text));
                }
                // Leaving Online is what limits the log to one line: the next SignalError finds
                // Error here, and another Registered has to come before a loss is logged again.
                app.server_state = server_state::Error{toolkit::cap_chars(e.text, toolkit::kMessageChars)};
            } else if constexpr (std::is_same_v<E, hev::Password>) {
                app.host_password = std::move(e.text);
                // The claim's ticket was the password: the technician cannot come with it any more.
                end_claim_without_session(app);
            } else if constexpr (std::is_same_v<E, hev::IncomingRequest>) {
                if (e.claimed_by) e.claimed_by = toolkit::cap_chars(*e.claimed_by, toolkit::kNameChars);
                audit(app, AuditKind::Request, e.viewer_id, e.claimed_by.value_or(""));
                const auto wait = std::chrono::seconds(std::min(e.timeout_secs, kLongestConsentWait));
                app.pending_request = PendingRequest{std::move(e.viewer_id), std::move(e.claimed_by), app.now() + wait};
            } else if constexpr (std::is_same_v<E, hev::ConsentClosed>) {
                // Taking the request out of the state decides the case: if it was still there,
                // nobody answered, which is audited as a denial and ends the claim; if it is
                // already gone, a late ConsentClosed does nothing.
                if (auto request = std::exchange(app.pending_request, std::nullopt)) {
                    audit(app, AuditKind::Denied, request->viewer_id, "yanıt verilmedi");
                    end_claim_without_session(app);
                }
            } else if constexpr (std::is_same_v<E, hev::SessionStarted>) {
                audit(app, AuditKind::Allowed, e.viewer_id, "");
                // Idle ends the claim as fulfilled: a Password event that follows finds no Claimed
                // state, so end_claim_without_session neither reports a failure nor cancels
                // anything.
                if (app.customer) app.customer->support = support_state::Idle{};
                // Chat and files of the session before are dropped here and not in SessionEnded,
                // so they stay in the state after a session ends.
                app.host_chat = ChatState{};
                app.received_files.clear();
                app.host_session = HostSession{std::move(e.viewer_id), app.now()};
                app.notice.reset();
            } else if constexpr (std::is_same_v<E, hev::SessionEnded>) {
                app.record_request = false;
                app.recording = false;
                if (app.host_session) {
                    core::log_line("host", fmt::format("session with {} ended: {}", app.host_session->viewer_id,
                                                       host_end_text(e.reason)));
                } else {
                    core::log_line("host", fmt::format("session ended before it started: {}", host_end_text(e.reason)));
                }
                // A session in the state tells an end from a failed start: the first is audited
                // with its length, the second leaves the claim unfulfilled.
                if (auto session = std::exchange(app.host_session, std::nullopt)) {
                    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(app.now() - session->started);
                    // Whole seconds, cut off: 59.9 s counts as 59. The floor of 0 matters because
                    // a negative count cast to unsigned would be an enormous duration.
                    audit(app, AuditKind::Ended, session->viewer_id,
                          format_duration(static_cast<std::uint64_t>(std::max<std::int64_t>(secs.count(), 0))));
                    app.notice = std::string(kSessionEndedNotice);
                } else {
                    end_claim_without_session(app);  // it failed before it started
                }
            } else if constexpr (std::is_same_v<E, hev::ClaimCode>) {
                // Busy until the next account event, of whatever kind, is drained; until then
                // App::logic starts no periodic refresh.
                app.account_ui.account_busy = true;
                account_ui::spawn_account_task(
                    app.account_ui,
                    account_ui::claim_device_task(account_ui::task_context(app.account_ui), std::move(e.code), device_name()));
            } else if constexpr (std::is_same_v<E, hev::ServerError>) {
                app.notice = toolkit::cap_chars(e.text, toolkit::kMessageChars);
            } else if constexpr (std::is_same_v<E, hev::PasswordFixed>) {
                app.password_fixed = e.fixed;
            } else if constexpr (std::is_same_v<E, hev::SupportQueued>) {
                if (app.customer) {
                    const std::string& name = e.team_name.empty() ? app.customer->brand.name : e.team_name;
                    app.customer->support = support_state::Queued{toolkit::cap_chars(name, toolkit::kNameChars)};
                }
            } else if constexpr (std::is_same_v<E, hev::SupportClaimed>) {
                if (app.customer) app.customer->support = support_state::Claimed{toolkit::cap_chars(e.by, toolkit::kNameChars)};
            } else if constexpr (std::is_same_v<E, hev::SupportFailed>) {
                if (app.customer) app.customer->support = support_state::Failed{toolkit::cap_chars(e.text, toolkit::kMessageChars)};
            } else if constexpr (std::is_same_v<E, hev::Chat>) {
                // An incoming message opens the chat, so it counts as read: unread is zeroed after
                // receive, whatever receive added to it.
                app.host_chat.receive(std::move(e.text));
                app.host_chat.open = true;
                app.host_chat.unread = 0;
            } else if constexpr (std::is_same_v<E, hev::FileIncoming>) {
                core::log_line("host", fmt::format("receiving {}", e.name));
            } else if constexpr (std::is_same_v<E, hev::FileReceived>) {
                auto file = received_file(std::move(e.path), app.now());
                // A file name from the other side may hold bytes that are not text.
                file.name = toolkit::repair_utf8(file.name);
                audit(app, AuditKind::FileReceived, host_session_viewer(app), file.name);
                app.received_files.push_back(std::move(file));
            } else if constexpr (std::is_same_v<E, hev::FileRequested>) {
                set_status_line(app, std::string(kFileRequestedStatus));
                spawn_file_picker(app.host_tx);
            } else if constexpr (std::is_same_v<E, hev::FileProgress>) {
                set_status_line(app, sending_status_text(e.name, e.sent, e.total));
            } else if constexpr (std::is_same_v<E, hev::RecordRequested>) {
                // A request that arrives with no session is dropped, or a question about recording
                // would stand with nothing to record.
                if (app.host_session) app.record_request = true;
            } else if constexpr (std::is_same_v<E, hev::RecordStopped>) {
                app.recording = false;
            } else if constexpr (std::is_same_v<E, hev::FileSent>) {
                // The message is the other side's own text.
                set_status_line(app, sent_status_text(toolkit::cap_chars(e.msg, toolkit::kMessageChars), e.ok));
            } else {
                static_assert(std::is_same_v<E, hev::Log>);
                core::log_line("host", e.text);
            }
        },
        event);
}

// ---- AccountEvent -------------------------------------------------------------------------------

void set_login_message(account_ui::AccountUi& ui, std::string_view text, bool info) {
    ui.login_message = std::string(text);
    ui.login_message_is_info = info;
}

// Sorts an account error by what the user has to do next. A missing second factor is a step of the
// login, so it asks for the code as information and returns. The other errors become text, shown
// in the login form while one is open and in account_error otherwise; use_portal also sets
// open_url, and LoggedOut also clears the account.
void apply_account_error(account_ui::AccountUi& ui, const core::account::AccountError& error) {
    const std::string code = error.code();
    if (code == "two_factor_required") {
        ui.two_factor = true;
        ui.login_code.clear();
        ui.login_focus = true;
        set_login_message(ui,
                          "Hesabınızda iki adımlı doğrulama açık. Doğrulama uygulamanızdaki 6 haneli kodu ya da bir "
                          "kurtarma kodunu girin.",
                          true);
        return;
    }
    if (code == "use_portal") ui.open_url = ui.portal_url;
    if (std::holds_alternative<core::account::AccountError::LoggedOut>(error.value)) {
        // Without me, App::logic stops the refresh, the queue poll and the timed repaints.
        ui.me.reset();
        ui.account_loaded = false;
    }
    auto text = core::account::account_error_text(error);
    if (ui.login_mode) {
        set_login_message(ui, text, false);
    } else {
        ui.account_error = std::move(text);
    }
}

// True for DeviceLinked (the frame shows one notice however many came).
bool apply_account_event(App& app, AccountEvent::Value value) {
    // The events change AccountUi or start the next task; what needs the window or the history,
    // such as a claim or uploaded IDs, is parked there for a later step of the same frame. The
    // notice for DeviceLinked is left to the caller through the result.
    auto& ui = app.account_ui;
    bool linked = false;
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, AccountEvent::SessionRestored>) {
                if (e.me) {
                    ui.me = std::move(e.me);
                    account_ui::spawn_refresh_account(ui);
                }
            } else if constexpr (std::is_same_v<E, AccountEvent::LoggedIn>) {
                ui.two_factor = false;
                ui.login_code.clear();
                ui.me = std::move(e.me);
                ui.login_mode.reset();
                ui.login_password.clear();
                ui.login_message.reset();
                account_ui::spawn_refresh_account(ui);
            } else if constexpr (std::is_same_v<E, AccountEvent::Registered>) {
                ui.login_mode = LoginMode::Verify;
                ui.login_focus = true;
                ui.login_code.clear();
                set_login_message(ui, "Adresinize bir doğrulama kodu gönderdik. Kodu aşağıya yapıştırın.", true);
            } else if constexpr (std::is_same_v<E, AccountEvent::EmailVerified>) {
                ui.login_mode = LoginMode::Login;
                ui.login_focus = true;
                set_login_message(ui, "E-posta doğrulandı. Şimdi giriş yapabilirsiniz.", true);
            } else if constexpr (std::is_same_v<E, AccountEvent::ResetRequested>) {
                ui.login_mode = LoginMode::ResetConfirm;
                ui.login_focus = true;
                ui.login_code.clear();
                ui.login_password.clear();
                set_login_message(ui, "Kayıtlıysa adresinize bir kod göndeririz. Kodu ve yeni parolayı girin.", true);
            } else if constexpr (std::is_same_v<E, AccountEvent::PasswordChanged>) {
                ui.login_mode = LoginMode::Login;
                ui.login_focus = true;
                ui.login_password.clear();
                set_login_message(ui, "Parola değişti. Şimdi giriş yapabilirsiniz.", true);
            } else if constexpr (std::is_same_v<E, AccountEvent::Snapshot>) {
                // An answer without a snapshot keeps the lists shown so far, yet still counts as
                // loaded and clears the last error.
                if (e.snapshot) {
                    ui.address_book = std::move(e.snapshot->address_book);
                    ui.devices = std::move(e.snapshot->devices);
                    ui.team = std::move(e.snapshot->team);
                }
                ui.account_loaded = true;
                ui.account_error.reset();
            } else if constexpr (std::is_same_v<E, AccountEvent::Queue>) {
                ui.queue = std::move(e.requests);
            } else if constexpr (std::is_same_v<E, AccountEvent::SessionsUploaded>) {
                ui.uploaded_ids.insert(ui.uploaded_ids.end(), std::make_move_iterator(e.ids.begin()),
                                       std::make_move_iterator(e.ids.end()));
            } else if constexpr (std::is_same_v<E, AccountEvent::Sessions>) {
                ui.team_sessions = std::move(e.sessions);
            } else if constexpr (std::is_same_v<E, AccountEvent::Claimed>) {
                // The claim waits in pending_claim because opening a session needs the Gui, which
                // this function does not have; open_claimed_session picks it up near the end of
                // the frame. After a failure the error is kept and nothing opens. The queue is
                // loaded again in both cases.
                if (e.result) {
                    ui.queue_error.reset();
                    ui.pending_claim = std::move(*e.result);
                } else {
                    ui.queue_error = core::account::account_error_text(e.result.error());
                }
                account_ui::spawn_load_queue(ui);
            } else if constexpr (std::is_same_v<E, AccountEvent::Team>) {
                if (e.result) {
                    ui.team = std::move(e.result->state);
                    ui.team_notice = std::move(e.result->notice);
                    ui.team_notice_is_info = ui.team_notice.has_value();
                    // Cleared on success only, so input that failed stays for another try.
                    ui.team_input.clear();
                } else {
                    if (e.result.error().code() == "use_portal") {
                        ui.open_url = ui.portal_url ? std::optional(*ui.portal_url + "/remote/ekip") : std::nullopt;
                    }
                    ui.team_notice = core::account::account_error_text(e.result.error());
                    ui.team_notice_is_info = false;
                }
            } else if constexpr (std::is_same_v<E, AccountEvent::DeviceLinked>) {
                account_ui::spawn_refresh_account(ui);
                linked = true;
            } else if constexpr (std::is_same_v<E, AccountEvent::PortalUrl>) {
                ui.portal_url = std::move(e.url);
            } else {
                static_assert(std::is_same_v<E, AccountEvent::Error>);
                apply_account_error(ui, e.error);
            }
        },
        value);
    return linked;
}

// ---- The frame's steps --------------------------------------------------------------------------

bool busy(const App& app) { return app.host_session || app.pending_request || !app.sessions.empty(); }

// Strictly more: at exactly 5 s a 5 s period is not yet due.
bool more_than(SteadyTime now, SteadyTime since, std::chrono::steady_clock::duration period) {
    return now - since > period;
}

void history_tick(App& app) {
    if (!more_than(app.now(), app.history_sync_at, kHistorySyncPeriod)) return;
    sync_history_records(app);
    if (app.page == Page::History && app.history_tab == HistoryTab::TeamReport) {
        account_ui::spawn_load_sessions(app.account_ui, month_start(app.clock->unix_seconds()));
    }
}

void drain_host_events(App& app) {
    while (auto event = app.host_rx.try_recv()) apply_host_event(app, std::move(*event));
}

// True when a DeviceLinked event came.
bool drain_account_events(App& app) {
    bool linked = false;
    while (auto event = app.account_ui.rx.try_recv()) {
        // Any event ends the wait, also one that is skipped below; otherwise a late answer for
        // another account would leave the busy flag set.
        app.account_ui.account_busy = false;
        // A late answer for a signed-out or replaced account changes nothing.
        if (!app.account_ui.client || !account_ui::is_current(*event, *app.account_ui.client)) continue;
        // The call stands left of ||: the other way round, events after the first DeviceLinked
        // would be skipped by short-circuit evaluation and lost.
        linked = apply_account_event(app, std::move(event->value)) || linked;
    }
    return linked;
}

void mark_uploaded(App& app) {
    auto& ids = app.account_ui.uploaded_ids;
    if (ids.empty()) return;
    // Taking the IDs out marks them as handled, so the history is saved once for each batch and
    // not every frame.
    const auto uploaded = std::exchange(ids, {});
    for (auto& record : app.history) {
        if (std::find(uploaded.begin(), uploaded.end(), record.id) != uploaded.end()) record.synced = true;
    }
    app.save_history();
}

void open_claimed_session(App& app, toolkit::Gui& gui) {
    // Taken out before any check, so a claim is tried once and a rejected one does not come back
    // in the next frame.
    auto claim = std::exchange(app.account_ui.pending_claim, std::nullopt);
    if (!claim) return;
    // The ID comes from the account service: it names textures, files and history lines.
    if (!proto::relay::check_id(claim->device_id)) {
        core::log_line("app", "claimed support request has an invalid device ID; not opened");
        return;
    }
    open_session(app, gui, claim->device_id, claim->ticket);
}

}  // namespace

void audit(App& app, host_ui::AuditKind kind, std::string_view who, std::string_view detail) {
    host_ui::append_audit_entry(app.audit, kind, who, detail, core::config_dir(), *app.clock);
}

void end_claim_without_session(App& app) {
    // Acts on a claim alone: idle, queued or already failed support is left as it is. Because the
    // next line replaces Claimed, a second call for the same claim stops here and CancelSupport
    // goes out once.
    if (!app.customer || !std::holds_alternative<support_state::Claimed>(app.customer->support)) return;
    app.customer->support = support_state::Failed{std::string(kClaimEndedLine)};
    // Else the next caller's consent would still name this technician.
    app.host_tx.send(core::host::command::CancelSupport{});
}

// One frame, in an order the steps depend on. The two drains fill the state that later steps read:
// uploaded IDs for mark_uploaded, the pending request for the window commands, the claim for
// open_claimed_session. The refresh and the queue poll come after them, so a sign-in or a
// LoggedOut of this frame already counts. Account work is only started here; its results come back
// as events through a later drain.
void App::logic(toolkit::Gui& gui) {
    // Judged before the drains, on what the last frame left: a host session, an open request or a
    // viewer session counts as busy.
    const bool is_busy = busy(*this);
    if (update_status) (void)updater::launch_ready_installer(update_status, is_busy);

    if (minimise_pending) {
        minimise_pending = false;
        gui.command(toolkit::WindowCommand::Minimise);
    }

    history_tick(*this);

    // Remembered before the drain, so that the window comes forward in the frame a request arrives
    // in and not in each frame it stays open.
    const bool had_request = pending_request.has_value();
    drain_host_events(*this);
    if (drain_account_events(*this)) notice = std::string(kDeviceLinkedNotice);
    mark_uploaded(*this);

    session::pump_sessions(*this, gui);

    // Reading and clearing in one atomic step loses no request set by the listener thread in
    // between; several set before it raise the window once.
    const bool raise = raise_flag && raise_flag->exchange(false);
    if (raise || (service_mode && pending_request && !had_request)) {
        gui.command(toolkit::WindowCommand::Restore);
        gui.command(toolkit::WindowCommand::FrontAndFocus);
    }

    // In service mode closing only puts the window away: the close is called off and the window
    // minimised, so the program goes on waiting for requests.
    if (service_mode && gui.close_requested()) {
        gui.command(toolkit::WindowCommand::CancelClose);
        gui.command(toolkit::WindowCommand::Minimise);
    }

    if (account_ui.me && more_than(now(), refresh_at, kRefreshPeriod)) {
        // The time moves on even when a busy account task holds the refresh back, so a skipped
        // refresh is tried again after another 15 s rather than in the next frame.
        refresh_at = now();
        if (account_ui.me && !account_ui.account_busy) account_ui::spawn_refresh_account(account_ui);
    }

    // The queue is polled only for an account with a team. The poll does not look at account_busy,
    // so a long account task does not delay it.
    if (account_ui.me && account_ui.team.team && more_than(now(), queue_poll_at, kQueuePeriod)) {
        queue_poll_at = now();
        account_ui::spawn_load_queue(account_ui);
    }

    open_claimed_session(*this, gui);

    // Signed in, a frame is asked for every 5 s, so the checks above run without any input: a
    // queue poll not yet due at exactly 5 s is made by the frame at 10 s.
    if (account_ui.me) gui.request_repaint_after(kSignedInRepaint);
}

}  // namespace app
