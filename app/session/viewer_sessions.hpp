#pragma once
// The technician's outgoing connections: one SessionEntry per open viewer session (a tab of the
// session window) tied to its background task by a ViewerHandle; starting and closing sessions,
// the quality presets by focus, and the connection-history Record of an ended session.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/app_records.hpp"
#include "app/keys/input_state.hpp"
#include "app/records/history.hpp"
#include "app/records/thumbs.hpp"
#include "app/toolkit/gui.hpp"
#include "core/frame_slot.hpp"
#include "core/viewer/viewer_config.hpp"
#include "core/viewer/viewer_events.hpp"

namespace core::account {
class AccountClient;
}

namespace app {

struct App;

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

// Builds the channels and the frame slot and starts the task through the application's starter.
// Never fails: what goes wrong later arrives as events.
ViewerHandle start_viewer_session(App& app, toolkit::Gui& gui, const std::string& server, const std::string& target_id,
                                  const std::string& password,
                                  std::shared_ptr<core::account::AccountClient> account);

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

// The id of a Record: "{unix seconds}-{nanoseconds rounded down to 100}".
std::string history_record_id(std::uint64_t connected_unix_secs, std::chrono::system_clock::time_point now);

// The newest 100 unsynced Records, in list order, as upload rows.
std::vector<Record> unsynced_upload_rows(const std::vector<Record>& history);

// Starts the upload of the unsynced Records when signed in and in a team; restarts the 45-second
// upload period in every case.
void sync_history_records(App& app);

}  // namespace app
