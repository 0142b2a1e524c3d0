#pragma once
// The one application-state object of the desktop program. The toolkit creates it when the window
// opens (App::create, called from run_main's creator) and owns it on the GUI thread; each frame it
// calls logic() and then ui(), and on_exit() at the end. Screens read and change the fields
// directly; work starts by spawning tasks on `runtime`, sending HostCommands or ViewerCommands, or
// by setting fields that logic() acts on. Beside App: the records it keeps for the host side and the
// customer screens, and the operations on its viewer sessions that app/sessions does with its fields.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "app/account/account_ui.hpp"
#include "app/brand/brand.hpp"
#include "app/instance.hpp"
#include "app/records/audit_log.hpp"
#include "app/records/history.hpp"
#include "app/sessions/chat_state.hpp"
#include "app/sessions/viewer_sessions.hpp"
#include "app/settings/settings.hpp"
#include "app/toolkit/gui.hpp"
#include "app/toolkit/native.hpp"
#include "base/clock.hpp"
#include "core/async/runtime.hpp"
#include "core/host/host_events.hpp"
#include "core/host/host_state.hpp"
#include "core/update/update.hpp"
#include "platform/files.hpp"

namespace app {

// ---- The host side's and the customer screens' records, and the main window's pages -------------

struct ReceivedFile {
    std::string name;  // the path's file name; empty when it has none
    std::filesystem::path path;
    SteadyTime at{};
};

// The name shown for a received file.
ReceivedFile received_file(std::filesystem::path path, SteadyTime at);

struct PendingRequest {
    std::string viewer_id;
    std::optional<std::string> claimed_by;
    SteadyTime deadline{};
};

struct HostSession {
    std::string viewer_id;
    SteadyTime started{};
};

// The host's signalling connection.
namespace server_state {
struct Connecting {
    friend bool operator==(const Connecting&, const Connecting&) = default;
};
struct Online {
    friend bool operator==(const Online&, const Online&) = default;
};
struct Error {
    std::string text;
    friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace server_state
using ServerState = std::variant<server_state::Connecting, server_state::Online, server_state::Error>;

// The customer's support request.
namespace support_state {
struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
};
struct Queued {
    std::string team_name;
    friend bool operator==(const Queued&, const Queued&) = default;
};
struct Claimed {
    std::string technician;
    friend bool operator==(const Claimed&, const Claimed&) = default;
};
struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace support_state
using SupportState = std::variant<support_state::Idle, support_state::Queued, support_state::Claimed,
                                  support_state::Failed>;

// The open permanent-password dialog.
struct UnattendedDialog {
    std::string password;
    std::string confirm;
    std::optional<std::string> error;  // one of the dialog's fixed texts
};

// Red, green, blue, alpha bytes (straight).
struct Rgba8 {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    friend bool operator==(const Rgba8&, const Rgba8&) = default;
};

// Present in quick-support and branded mode only.
struct CustomerUi {
    std::optional<toolkit::Texture> logo;
    SupportState support;
    brand::Brand brand;
    std::string support_name;
    std::string support_note;
    Rgba8 accent{91, 61, 245, 255};
};

// The page of the main window.
enum class Page : std::uint8_t { Connect = 0, Requests = 1, AddressBook = 2, History = 3, Settings = 4 };

// The tab of the history page.
enum class HistoryTab : std::uint8_t { Connections = 0, Accesses = 1, TeamReport = 2 };

// ---- The application state ----------------------------------------------------------------------

// The background work App starts, replaceable by tests. Each starter spawns and returns at once.
struct Starters {
    // The host main task.
    std::function<void(boost::asio::any_io_executor, core::host::HostConfig, core::host::HostEventSender,
                       core::host::HostCommandReceiver)>
        run_host;
    // One viewer session task (called by start_viewer_session with the channels it built).
    std::function<void(boost::asio::any_io_executor, ViewerTask)> start_viewer_session;
    // The login restore at start.
    std::function<void(account_ui::AccountUi&)> restore_login_task;
    // The updater (service mode only).
    std::function<void(boost::asio::any_io_executor, std::string, core::update::SharedUpdateStatus)> run_update_check;
};

// The real tasks.
Starters default_starters();

// What run_main hands over to App::create.
struct AppInit {
    std::optional<brand::Brand> brand;
    // The bound single-instance listener; none only in tests that run no listener thread.
    std::optional<InstanceListener> listener;
    bool service_mode = false;
};

// A copy note of the clipboard helper: when and which button ("id" or "pw").
struct CopyNotice {
    SteadyTime at{};
    std::string tag;
};

// The host-side transfer status line with the time it was set.
struct StatusLine {
    std::string text;
    SteadyTime at{};
};

struct App final : toolkit::Application {
    // Builds the state in the order the program needs (look, listener thread, runtime, settings,
    // server address, account client, tasks, customer state, history, access log).
    App(AppInit init, toolkit::Gui& gui, const base::Clock& clock = base::system_clock(),
        Starters starters = default_starters());
    static std::unique_ptr<App> create(AppInit init, toolkit::Gui& gui, const base::Clock& clock = base::system_clock(),
                                       Starters starters = default_starters());
    ~App() override;

    // Per-frame event pump (app/pump.cpp), drawing (app/frame.cpp) and the close of the window.
    void logic(toolkit::Gui& gui) override;
    void ui(toolkit::Gui& gui) override;
    void on_exit() override;
    std::chrono::milliseconds auto_save_interval() const override { return std::chrono::seconds(30); }
    // Black: the session view's background around its picture (every other screen covers it).
    std::array<float, 4> clear_color() const override { return {0, 0, 0, 1}; }
    bool persist_interface() const override { return true; }

    // The time sources every timer of the state reads.
    SteadyTime now() const { return clock->steady_now(); }
    // Rewrites history.jsonl from `history` through history_writer (directly when there is none).
    void save_history();

    const base::Clock* clock;
    Starters starters;

    std::unique_ptr<core::async::Runtime> runtime;
    std::optional<std::size_t> focused_session;
    account_ui::AccountUi account_ui;
    std::optional<CustomerUi> customer;
    Settings settings;
    std::string server_url;
    std::string host_id;
    std::string host_password;
    std::string connect_id;
    std::string search_text;
    std::string partner_password;
    std::vector<SessionEntry> sessions;
    std::vector<Record> history;
    std::vector<host_ui::AuditEntry> audit;
    ChatState host_chat;
    std::vector<ReceivedFile> received_files;
    std::optional<PendingRequest> pending_request;
    std::optional<HostSession> host_session;
    std::optional<std::string> notice;
    std::optional<std::string> connect_error;
    std::optional<std::string> export_message;
    std::optional<UnattendedDialog> unattended_dialog;
    std::optional<StatusLine> status_line;
    ServerState server_state;
    SteadyTime history_sync_at{};
    SteadyTime refresh_at{};
    SteadyTime queue_poll_at{};
    std::optional<CopyNotice> copy_notice;
    core::host::HostCommandSender host_tx;
    core::host::HostEventReceiver host_rx;
    std::map<std::string, std::optional<toolkit::Texture>> thumb_cache;
    core::update::SharedUpdateStatus update_status;
    std::shared_ptr<std::atomic<bool>> raise_flag;
    bool partner_dialog_open = false;
    bool service_mode = false;
    bool minimise_pending = false;
    bool password_fixed = false;
    bool record_request = false;
    bool recording = false;
    HistoryTab history_tab = HistoryTab::Connections;
    Page page = Page::Connect;
    // The file write of history.jsonl runs on its thread: a long history costs more than a frame.
    std::unique_ptr<HistoryWriter> history_writer;
};

// ---- The viewer sessions over the application state (app/sessions with App's fields) ------------

// A viewer task started through the starter table on the runtime (none without a starter).
ViewerHandle start_viewer_session(App& app, toolkit::Gui& gui, const std::string& server, const std::string& target_id,
                                  const std::string& password,
                                  std::shared_ptr<core::account::AccountClient> account,
                                  std::shared_ptr<core::extras::IncomingQuota> file_quota = nullptr);

// Focuses the entry of `target_id` when one is open (the texts are dropped); otherwise starts a
// session and appends its entry in front.
void open_session(App& app, toolkit::Gui& gui, const std::string& target_id, const std::string& password);

// Moves the focus to `index` (focus true) or to the main pages (false); when that changes the
// focus, every session gets its preset's kbps and, as fps, its preset's for the focused tab, else 5.
void apply_quality_presets(App& app, bool focus, std::size_t index);

// Sends the entry at `index` its preset again (its fps when its tab is in front, else 5). The
// session pump calls it on every Connected: the task drops commands until it is connected.
void send_quality_preset(App& app, std::size_t index);

// Closes the tab at `index` (which must exist): thumbnail saved, full screen left, entry removed,
// its Record made, focus none; dropping the entry closes the task's command channel.
void close_session(App& app, toolkit::Gui& gui, std::size_t index);

// The Record of a removed entry, first in the history, written and offered for upload; nothing for
// a session that never reached Connected.
void history_record_from_session(App& app, const SessionEntry& entry);

// Starts the upload of the unsynced Records when signed in and in a team; restarts the 45-second
// upload period in every case.
void sync_history_records(App& app);

// An entry of the host's access log, appended to the file in the configuration folder.
void audit(App& app, host_ui::AuditKind kind, std::string_view who, std::string_view detail);

// ---- The server address, the brand's texts and colour, the customer's claim ---------------------

// The signalling server address: TAVRUNE_SERVER, SIGNAL (both even when empty), config.json's
// "server" string, the machine value "server", else the built-in default.
std::string server_address_rule(const std::filesystem::path& config_file);

// The brand's texts that the customer screens show, cut to what those places can show: the name,
// the message and the privacy notice (team and server are left as they are).
void bound_shown_brand_texts(brand::Brand& brand);

// The brand colour, or RGB(91, 61, 245), opaque.
Rgba8 accent_of(const brand::Brand& brand);

// A technician's claim of the customer's support request ended without a session (the consent
// refused or unanswered, the ticket replaced, the session failed before it started): the form
// comes back with kClaimEndedLine, and the host forgets the claim. Nothing outside a claim.
inline constexpr std::string_view kClaimEndedLine = "Teknisyenle bağlantı kurulmadı. Yeniden destek isteyebilirsiniz.";
void end_claim_without_session(App& app);

}  // namespace app
