#pragma once
// The technician's outgoing connections: one SessionEntry per open viewer session (a tab of the
// session window) tied to its background task by a ViewerHandle; starting a task, the quality
// presets by focus, removing an entry, and the connection-history Record of an ended session. The
// functions take the fields of the application state they work on; app/app.hpp has them over App.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/account/account_ui.hpp"
#include "app/keys/input_state.hpp"
#include "app/records/history.hpp"
#include "app/records/thumbs.hpp"
#include "app/sessions/chat_state.hpp"
#include "app/toolkit/gui.hpp"
#include "base/clock.hpp"
#include "core/frame_slot.hpp"
#include "core/viewer/viewer_config.hpp"
#include "core/viewer/viewer_events.hpp"

namespace app {

using SteadyTime = std::chrono::steady_clock::time_point;

// Where a session stands.
namespace session_status {
struct Connecting {
    friend bool operator==(const Connecting&, const Connecting&) = default;
};
struct AwaitingApproval {
    friend bool operator==(const AwaitingApproval&, const AwaitingApproval&) = default;
};
struct Connected {
    friend bool operator==(const Connected&, const Connected&) = default;
};
struct Reconnecting {
    std::uint32_t attempt = 0;
    friend bool operator==(const Reconnecting&, const Reconnecting&) = default;
};
}  // namespace session_status
using SessionStatus = std::variant<session_status::Connecting, session_status::AwaitingApproval,
                                   session_status::Connected, session_status::Reconnecting>;

struct SessionStats {
    std::uint64_t fps = 0;
    std::uint64_t kbps = 0;
    double latency_ms = 0;
    friend bool operator==(const SessionStats&, const SessionStats&) = default;
};

namespace transfer_state {
struct InProgress {
    friend bool operator==(const InProgress&, const InProgress&) = default;
};
struct Done {
    friend bool operator==(const Done&, const Done&) = default;
};
struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace transfer_state
using TransferState = std::variant<transfer_state::InProgress, transfer_state::Done, transfer_state::Failed>;

// One file transfer shown in the session view.
struct TransferRow {
    std::string name;
    TransferState state;
    std::optional<SteadyTime> finished_at;
    std::uint64_t sent = 0;
    std::uint64_t total = 0;
    std::uint32_t id = 0;
    bool incoming = false;  // received from the host
};

// The GUI's end of one viewer task.
struct ViewerHandle {
    core::async::Sender<core::viewer::ViewerCommand> commands;
    core::FrameSlot frame;
    core::async::Receiver<core::viewer::ViewerEvent> events;
};

struct QualityPreset {
    std::string_view label;
    std::uint32_t kbps = 0;
    std::uint32_t fps = 0;
};
inline constexpr std::array<QualityPreset, 3> kQualityPresets{{
    {"Hız öncelikli", 900, 20},
    {"Dengeli", 2000, 30},
    {"En iyi kalite", 6000, 30},
}};
// The frame rate of every session whose tab is not in front.
inline constexpr std::uint32_t kUnfocusedFps = 5;

// When the session first reached Connected: Unix seconds and the monotonic time.
struct ConnectedAt {
    std::uint64_t unix_secs = 0;
    SteadyTime at{};
};

// A short message of the session view with the time it was set (shown for 6 seconds).
struct SessionNotice {
    std::string text;
    SteadyTime at{};
};

// Width and height of the newest frame.
struct RemoteSize {
    std::uint64_t width = 1280;
    std::uint64_t height = 720;
    friend bool operator==(const RemoteSize&, const RemoteSize&) = default;
};

inline constexpr std::uint32_t kFirstIncomingTransferId = 1'000'000;

// One open viewer session, a tab of the session window.
struct SessionEntry {
    std::string target_id;
    std::string password;  // kept to start the task again on an automatic reconnect
    ViewerHandle handle;
    SessionStatus status;
    std::optional<SessionStats> stats;
    std::optional<toolkit::Texture> texture;  // named "remote-" + target_id
    // The newest picture, whole, put together from what each picture changed.
    core::record::PictureCanvas picture;
    // What of `picture` is not yet in `texture`: only the tab in front uploads its pictures.
    core::record::PictureRegion unshown;
    RemoteSize remote_size;
    ChatState chat;
    std::vector<TransferRow> transfers;
    std::optional<thumbs::Thumbnail> thumbnail;
    std::optional<SteadyTime> thumbnail_at;
    std::optional<std::filesystem::path> downloads_dir;
    std::optional<std::filesystem::path> recordings_dir;
    std::optional<SessionNotice> notice;
    std::optional<SteadyTime> reconnect_at;
    std::optional<SteadyTime> recording_since;
    std::optional<ConnectedAt> connected_at;
    std::size_t quality = 1;  // index into kQualityPresets ("Dengeli")
    std::uint64_t monitor_count = 1;
    std::uint32_t monitor = 0;
    keys::InputState input;
    std::uint32_t restarts = 0;
    // Automatic reconnects after the video path failed, over the tab's whole life (no HostInfo
    // starts them again).
    std::uint32_t video_restarts = 0;
    // What the host may still push into this tab, over all its reconnects.
    std::shared_ptr<core::extras::IncomingQuota> file_quota = std::make_shared<core::extras::IncomingQuota>();
    std::uint32_t next_transfer_id = kFirstIncomingTransferId;
    bool fullscreen = false;
    bool fit = true;
    bool unattended = false;
    bool record_pending = false;
};

// The name of a session's picture texture.
std::string remote_texture_name(std::string_view target_id);

// Everything a viewer task is started with; the starter table's start_viewer_session spawns it.
struct ViewerTask {
    core::viewer::ViewerConfig config;
    core::viewer::ViewerEventSender events;
    core::viewer::ViewerCommandReceiver commands;
    core::FrameSlot frame;
};

// Spawns one viewer task (the application's starter on its runtime).
using ViewerStarter = std::function<void(ViewerTask)>;

// Builds the channels and the frame slot and starts the task through `start` (no task without one).
// Never fails: what goes wrong later arrives as events.
// `file_quota`: the tab's allowance of received files (none: the session's own).
ViewerHandle start_viewer_session(const ViewerStarter& start, toolkit::Gui& gui, const std::string& server,
                                  const std::string& target_id, const std::string& password,
                                  std::shared_ptr<core::account::AccountClient> account,
                                  std::shared_ptr<core::extras::IncomingQuota> file_quota = nullptr);

// Moves the focus to `index` (focus true) or to the main pages (false); when that changes
// `focused`, every session gets its preset's kbps and, as fps, its preset's for the focused tab,
// else 5.
void apply_quality_presets(const std::vector<SessionEntry>& sessions, std::optional<std::size_t>& focused, bool focus,
                           std::size_t index);

// Sends the entry at `index` its preset again (its fps when its tab is in front, else 5).
void send_quality_preset(const std::vector<SessionEntry>& sessions, std::optional<std::size_t> focused,
                         std::size_t index);

// Takes the entry at `index` (which must exist) out of the list: thumbnail saved (its cached
// texture dropped), full screen left. The caller makes its Record and drops it, and with it the
// command sender of a task that may still run.
SessionEntry remove_session(std::vector<SessionEntry>& sessions,
                            std::map<std::string, std::optional<toolkit::Texture>>& thumb_cache, toolkit::Gui& gui,
                            std::size_t index);

// The Record of an ended session, named as the address book names the device; none for a session
// that never reached Connected.
std::optional<Record> session_record(const SessionEntry& entry, const account_ui::AccountUi& account,
                                     const base::Clock& clock);

// The id of a Record: "{unix seconds}-{nanoseconds rounded down to 100}".
std::string history_record_id(std::uint64_t connected_unix_secs, std::chrono::system_clock::time_point now);

// The newest 100 unsynced Records, in list order, as upload rows.
std::vector<Record> unsynced_upload_rows(const std::vector<Record>& history);

// Starts the upload of the unsynced Records when signed in and in a team.
void upload_unsynced_records(account_ui::AccountUi& account, const std::vector<Record>& history);

}  // namespace app
