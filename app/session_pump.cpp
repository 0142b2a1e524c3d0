#include "app/session_pump.hpp"

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/account/account_tasks.hpp"
#include "app/app.hpp"
#include "app/records/thumbs.hpp"
#include "app/sessions/session_rules.hpp"
#include "app/toolkit/text_bounds.hpp"
#include "core/helpers.hpp"
#include "core/viewer/viewer_wait.hpp"

namespace app::session {

namespace ev = core::viewer::event;
namespace st = session_status;
using namespace std::chrono_literals;

namespace {

constexpr auto kReconnectDelay = 3s;
constexpr auto kReconnectPoll = 250ms;

// The folder of a path, or none when it has none.
std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    if (parent.empty()) return std::nullopt;
    return parent;
}

TransferRow* row_with_id(SessionEntry& entry, std::uint32_t id) {
    for (auto& row : entry.transfers) {
        if (row.id == id) return &row;
    }
    return nullptr;
}

void set_notice(App& app, SessionEntry& entry, std::string text) {
    entry.notice = SessionNotice{toolkit::cap_chars(text, toolkit::kMessageChars), app.now()};
}

std::shared_ptr<core::account::AccountClient> client_when_signed_in(const App& app) {
    if (!app.account_ui.me) return nullptr;
    return app.account_ui.client;
}

void on_connected(App& app, std::size_t index) {
    auto& entry = app.sessions[index];
    entry.status = st::Connected{};
    if (!entry.connected_at) {
        entry.connected_at = ConnectedAt{static_cast<std::uint64_t>(app.clock->unix_seconds()), app.now()};
    }
    push_recent(app.settings.recent, entry.target_id);
    // A failed write is not reported: the list stays in memory and is written next time.
    (void)app.settings.save();
    const auto& book = app.account_ui.address_book.entries;
    const auto found = std::find_if(book.begin(), book.end(),
                                    [&](const core::account::Entry& e) { return e.device_id == entry.target_id; });
    if (found != book.end() && app.account_ui.client) {
        account_ui::spawn_account_task(app.account_ui,
                                       account_ui::mark_entry_connected_task(app.account_ui.client, found->id));
    }
    // The task drops quality commands while it connects; the preset chosen meanwhile goes now.
    send_quality_preset(app, index);
}

void apply_record_finished(App& app, SessionEntry& entry, const ev::RecordFinished& e) {
    entry.record_pending = false;
    entry.recording_since.reset();
    if (e.result) {
        entry.recordings_dir = parent_folder(*e.result);
        const char* lead = e.by_host ? "Karşı taraf kaydı durdurdu. Kayıt:" : "Kayıt kaydedildi:";
        set_notice(app, entry, fmt::format("{} {}", lead, e.result->string()));
    } else {
        set_notice(app, entry, fmt::format("Kayıt alınamadı: {}", e.result.error()));
    }
}

void apply_file_received(App& app, SessionEntry& entry, const ev::FileReceived& e) {
    for (auto& row : entry.transfers) {
        if (row.incoming && std::holds_alternative<transfer_state::InProgress>(row.state)) {
            row.state = transfer_state::Done{};
            row.finished_at = app.now();
            break;
        }
    }
    entry.downloads_dir = parent_folder(e.path);
}

// The files of a burst beyond the first few: one finished row for all of them. Failures show as
// failed; the folder is offered only when something of the burst was saved there.
void apply_file_burst(App& app, SessionEntry& entry, const ev::FileBurst& e) {
    std::string name = fmt::format("+{} dosya daha", e.received);
    if (e.failed > 0) name += fmt::format(", {} dosya alınamadı", e.failed);
    TransferState state = transfer_state::Done{};
    if (e.failed > 0) state = transfer_state::Failed{e.received > 0 ? "Bir kısmı alınamadı" : "Alınamadı"};
    entry.transfers.push_back(
        TransferRow{std::move(name), std::move(state), app.now(), e.received, e.received, entry.next_transfer_id, true});
    ++entry.next_transfer_id;
    if (e.received > 0) entry.downloads_dir = e.folder;
}

// The end of a session that does not start again: the window leaves full screen, the thumbnail
// is kept, the entry goes with its Record and the focus follows the list.
void remove_ended(App& app, toolkit::Gui& gui, std::size_t index, const core::viewer::ViewerEnd& ended) {
    auto& entry = app.sessions[index];
    if (entry.fullscreen) gui.command(toolkit::WindowCommand::FullScreenOff);
    if (entry.thumbnail) {
        (void)thumbs::save_thumbnail(entry.target_id, *entry.thumbnail);
        app.thumb_cache.erase(entry.target_id);
    }
    // An end on this side (a Disconnect that crossed the task's own end) shows nothing.
    if (!std::holds_alternative<core::viewer::end::EndedHere>(ended)) {
        app.connect_error = toolkit::cap_chars(core::viewer::viewer_end_message(ended), toolkit::kMessageChars);
    }
    SessionEntry removed = std::move(entry);
    app.sessions.erase(app.sessions.begin() + static_cast<std::ptrdiff_t>(index));
    history_record_from_session(app, removed);
    app.focused_session = focus_after_removal(app.focused_session, index);
}

// Whether an event changes what the window shows: a picture's FrameReady changes nothing by itself
// (the picture taken from the slot does, for the tab in front), a log line never, statistics only
// when what is shown of them changes; everything else may.
bool changes_view(const SessionEntry& entry, const core::viewer::ViewerEvent& event, bool in_front) {
    if (std::holds_alternative<ev::FrameReady>(event) || std::holds_alternative<ev::Log>(event)) return false;
    if (const auto* stats = std::get_if<ev::Stats>(&event)) return stats_change_view(entry.stats, *stats, in_front);
    return true;
}

}  // namespace

void apply_viewer_event(App& app, std::size_t index, core::viewer::ViewerEvent event,
                        std::optional<core::viewer::ViewerEnd>& ended) {
    auto& entry = app.sessions[index];
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ev::Connecting>) {
                if (!std::holds_alternative<st::Reconnecting>(entry.status)) entry.status = st::Connecting{};
            } else if constexpr (std::is_same_v<E, ev::AwaitingApproval>) {
                entry.status = st::AwaitingApproval{};
            } else if constexpr (std::is_same_v<E, ev::Connected>) {
                on_connected(app, index);
            } else if constexpr (std::is_same_v<E, ev::FrameReady>) {
                // The picture is taken from the frame slot below.
            } else if constexpr (std::is_same_v<E, ev::Stats>) {
                entry.stats = SessionStats{e.fps, e.kbps, e.latency_ms};
            } else if constexpr (std::is_same_v<E, ev::Log>) {
                core::log_line("viewer", e.text);
            } else if constexpr (std::is_same_v<E, ev::Chat>) {
                entry.chat.receive(std::move(e.text));
            } else if constexpr (std::is_same_v<E, ev::HostInfo>) {
                entry.unattended = e.unattended;
                entry.restarts = 0;
            } else if constexpr (std::is_same_v<E, ev::RecordPending>) {
                entry.record_pending = true;
                set_notice(app, entry, "Kayıt için karşı taraftan izin istendi.");
            } else if constexpr (std::is_same_v<E, ev::RecordStarted>) {
                entry.record_pending = false;
                entry.recording_since = app.now();
                set_notice(app, entry, "Kayıt başladı.");
            } else if constexpr (std::is_same_v<E, ev::RecordDenied>) {
                entry.record_pending = false;
                set_notice(app, entry, "Karşı taraf kayda izin vermedi.");
            } else if constexpr (std::is_same_v<E, ev::RecordFinished>) {
                apply_record_finished(app, entry, e);
            } else if constexpr (std::is_same_v<E, ev::FileIncoming>) {
                entry.transfers.push_back(TransferRow{std::move(e.name), transfer_state::InProgress{}, std::nullopt, 0,
                                                      e.size, entry.next_transfer_id, true});
                ++entry.next_transfer_id;
            } else if constexpr (std::is_same_v<E, ev::FileProgress>) {
                if (auto* row = row_with_id(entry, e.id)) {
                    row->sent = e.sent;
                    row->total = e.total;
                } else {
                    entry.transfers.push_back(TransferRow{std::move(e.name), transfer_state::InProgress{}, std::nullopt,
                                                          e.sent, e.total, e.id, false});
                }
            } else if constexpr (std::is_same_v<E, ev::FileDone>) {
                auto* row = row_with_id(entry, e.id);
                if (!row) {
                    entry.transfers.push_back(
                        TransferRow{"Dosya gönder", transfer_state::InProgress{}, std::nullopt, 0, 0, e.id, false});
                    row = &entry.transfers.back();
                }
                if (e.ok) {
                    row->state = transfer_state::Done{};
                } else {
                    // The message may be the other side's own text.
                    row->state = transfer_state::Failed{toolkit::cap_chars(e.msg, toolkit::kMessageChars)};
                }
                row->finished_at = app.now();
            } else if constexpr (std::is_same_v<E, ev::FileReceived>) {
                apply_file_received(app, entry, e);
            } else if constexpr (std::is_same_v<E, ev::FileBurst>) {
                apply_file_burst(app, entry, e);
            } else if constexpr (std::is_same_v<E, ev::FileLimit>) {
                entry.transfers.push_back(TransferRow{"Dosya sınırına ulaşıldı",
                                                      transfer_state::Failed{"Bu oturumda başka dosya alınmaz"},
                                                      app.now(), 0, 0, entry.next_transfer_id, true});
                ++entry.next_transfer_id;
            } else if constexpr (std::is_same_v<E, ev::Monitors>) {
                entry.monitor_count = e.count;
                entry.monitor = e.current;
            } else {
                static_assert(std::is_same_v<E, ev::Ended>);
                ended = std::move(e.end);
            }
        },
        event);
}

StepResult pump_session(App& app, toolkit::Gui& gui, std::size_t index) {
    {
        auto& entry = app.sessions[index];
        if (entry.reconnect_at) {
            if (*entry.reconnect_at > app.now()) {
                gui.request_repaint_after(kReconnectPoll);
                return StepResult::Kept;
            }
            entry.reconnect_at.reset();
            // Copies: the start must not read fields of an entry it might outlive.
            const std::string target = entry.target_id;
            const std::string password = entry.password;
            auto handle = start_viewer_session(app, gui, app.server_url, target, password, client_when_signed_in(app),
                                               entry.file_quota);
            app.sessions[index].handle = std::move(handle);
        }
    }

    // The task's events wake only the event pump; a frame follows when they change the window.
    const bool in_front = app.focused_session == index;
    std::optional<core::viewer::ViewerEnd> ended;
    while (auto event = app.sessions[index].handle.events.try_recv()) {
        if (changes_view(app.sessions[index], *event, in_front)) gui.need_frame();
        apply_viewer_event(app, index, std::move(*event), ended);
    }

    auto& entry = app.sessions[index];
    if (entry.handle.frame) {
        if (auto update = entry.handle.frame->take()) take_picture(app, entry, std::move(*update));
    }
    if (in_front && show_newest_picture(entry, gui)) gui.need_frame();

    if (!ended) return StepResult::Kept;
    const bool started = std::holds_alternative<st::Connected>(entry.status);
    core::log_line("viewer", fmt::format("session to {} ended{}: {}", entry.target_id, started ? "" : " before it started",
                                         end_log_text(*ended)));

    if (take_restart(*ended, entry.unattended, entry.restarts, entry.video_restarts)) {
        entry.status = st::Reconnecting{shown_attempt(*ended, entry.restarts, entry.video_restarts)};
        // The new host session never saw the old one's recording request.
        entry.record_pending = false;
        entry.texture.reset();
        entry.picture.clear();
        entry.unshown.clear();
        entry.stats.reset();
        entry.reconnect_at = app.now() + kReconnectDelay;
        gui.request_repaint_after(kReconnectPoll);
        return StepResult::Kept;
    }
    remove_ended(app, gui, index, *ended);
    return StepResult::Removed;
}

void take_picture(App& app, SessionEntry& entry, core::record::PictureUpdate update) {
    std::vector<core::record::PixelRect> changed;
    for (const auto& p : update.patches) changed.push_back(p.rect);
    // One that does not fit what the entry holds is dropped; a whole picture follows it.
    if (!entry.picture.apply(std::move(update))) return;
    for (const auto& r : changed) entry.unshown.add(r);
    // The thumbnail rule counts every picture, one that changed nothing too.
    (void)thumbs::update_thumbnail(entry.thumbnail, entry.thumbnail_at, entry.picture.frame(), *app.clock);
}

bool show_newest_picture(SessionEntry& entry, toolkit::Gui& gui) {
    if (entry.picture.empty()) return false;
    const core::record::RgbaFrame& frame = entry.picture.frame();
    const int w = static_cast<int>(frame.width);
    const int h = static_cast<int>(frame.height);
    const bool same_size = entry.texture && entry.texture->width() == w && entry.texture->height() == h;
    if (same_size && entry.unshown.empty()) return false;
    entry.remote_size = RemoteSize{frame.width, frame.height};
    if (!entry.texture) {
        if (auto made = gui.load_texture(remote_texture_name(entry.target_id), w, h, frame.pixels,
                                         toolkit::TextureFilter::Linear)) {
            entry.texture = std::move(*made);
        }
    } else if (!same_size) {
        // A new size reallocates it. A refused picture keeps the old one.
        (void)gui.update_texture(*entry.texture, w, h, frame.pixels);
    } else {
        // Only what changed since the texture was last given the picture.
        std::vector<toolkit::TexelRect> parts;
        for (const auto& r : entry.unshown.rects())
            parts.push_back(toolkit::TexelRect{static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.width),
                                               static_cast<int>(r.height)});
        (void)gui.update_texture_parts(*entry.texture, w, h, frame.pixels, parts);
    }
    entry.unshown.clear();
    return true;
}

void pump_sessions(App& app, toolkit::Gui& gui) {
    std::size_t i = 0;
    while (i < app.sessions.size()) {
        if (pump_session(app, gui, i) == StepResult::Kept) ++i;
    }
}

}  // namespace app::session
