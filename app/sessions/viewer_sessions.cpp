/*
 * Carries a viewer session from its start to its place in the history. start_viewer_session splits
 * two channels between the task and the returned handle, and quality changes go out through that
 * handle's command sender. At the end remove_session hands back the entry, session_record turns it
 * into a Record, and upload_unsynced_records passes on those not yet synced. Sessions are
 * addressed by position, so an index is valid only until the list changes.
 */
#include "app/sessions/viewer_sessions.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/account/account_tasks.hpp"
#include "app/account/device_names.hpp"
#include "core/helpers.hpp"

namespace app {
namespace {

constexpr std::size_t kUploadLimit = 100;

// Used for bad indexes, where going on would read past the end of a list.
[[noreturn]] void broken_invariant(const char* what) {
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

const QualityPreset& preset_of(const SessionEntry& e) {
    if (e.quality >= kQualityPresets.size()) broken_invariant("quality preset index out of range");
    return kQualityPresets[e.quality];
}

// The group name of the first address-book entry of the device, or empty.
std::string customer_of(const account_ui::AccountUi& account, std::string_view device_id) {
    // The first matching entry decides: without a group, or with an unknown one, the result is
    // empty even if a later entry of the same device has a group.
    for (const auto& e : account.address_book.entries) {
        if (e.device_id != device_id) continue;
        if (!e.group_id) return {};
        for (const auto& g : account.address_book.groups) {
            if (g.id == *e.group_id) return g.name;
        }
        return {};
    }
    return {};
}

}  // namespace

std::string remote_texture_name(std::string_view target_id) { return fmt::format("remote-{}", target_id); }

ViewerHandle start_viewer_session(const ViewerStarter& start, toolkit::Gui& gui, const std::string& server,
                                  const std::string& target_id, const std::string& password,
                                  std::shared_ptr<core::account::AccountClient> account,
                                  std::shared_ptr<core::extras::IncomingQuota> file_quota) {
    // Most of a session's events (its pictures while the tab is behind, unchanged statistics)
    // need no frame: the session pump asks for one when they do.
    const core::async::Repaint repaint = gui.logic_wake();
    // Only the event channel carries the wake-up, as its receiver is the GUI; commands travel the
    // other way, to the task.
    auto [events, events_rx] = core::async::make_ui_channel<core::viewer::ViewerEvent>(repaint);
    auto [commands, commands_rx] = core::async::make_channel<core::viewer::ViewerCommand>();
    core::FrameSlot frame = core::make_frame_slot();
    ViewerTask task;
    task.config.server = server;
    task.config.target_id = target_id;
    task.config.password = password;
    task.config.key_path = core::join_path(core::config_dir(), "viewer.key");
    task.config.account = std::move(account);
    task.config.file_quota = std::move(file_quota);
    task.events = std::move(events);
    task.commands = std::move(commands_rx);
    // Copied, since the returned handle needs the slot too.
    task.frame = frame;
    // With an empty starter the task and its channel ends are destroyed on return, leaving a
    // handle with nothing behind it.
    if (start) start(std::move(task));
    return ViewerHandle{std::move(commands), std::move(frame), std::move(events_rx)};
}

void apply_quality_presets(const std::vector<SessionEntry>& sessions, std::optional<std::size_t>& focused, bool focus,
                           std::size_t index) {
    const std::optional<std::size_t> next = focus ? std::optional<std::size_t>(index) : std::nullopt;
    // Nothing is sent when the focus stays put, so a new preset for the same tab has to go through
    // send_quality_preset.
    if (next == focused) return;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const auto& e = sessions[i];
        const QualityPreset& p = preset_of(e);
        // Focus changes only the frame rate: a session on the 6000 kbit/s preset gets 30 fps in
        // front and 5 behind, with the same 6000 both times.
        const std::uint32_t fps = focus && i == index ? p.fps : kUnfocusedFps;
        e.handle.commands.send(core::viewer::command::SetQuality{p.kbps, fps});
    }
    focused = next;
}

void send_quality_preset(const std::vector<SessionEntry>& sessions, std::optional<std::size_t> focused,
                         std::size_t index) {
    if (index >= sessions.size()) broken_invariant("send_quality_preset: no such session");
    const auto& e = sessions[index];
    const QualityPreset& p = preset_of(e);
    // An empty focused equals no index, so while the main pages are in front every session gets 5
    // fps.
    const std::uint32_t fps = focused == index ? p.fps : kUnfocusedFps;
    e.handle.commands.send(core::viewer::command::SetQuality{p.kbps, fps});
}

SessionEntry remove_session(std::vector<SessionEntry>& sessions,
                            std::map<std::string, std::optional<toolkit::Texture>>& thumb_cache, toolkit::Gui& gui,
                            std::size_t index) {
    if (index >= sessions.size()) broken_invariant("close_session: no such session");
    SessionEntry& e = sessions[index];
    // Must run before the entry is moved out below, as it reads target_id and the thumbnail. The
    // cached texture is dropped whether or not the save worked, so an outdated picture is not
    // shown from the cache.
    if (e.thumbnail) {
        (void)thumbs::save_thumbnail(e.target_id, *e.thumbnail);
        thumb_cache.erase(e.target_id);
    }
    // Full screen belongs to the window, which outlives the tab and would otherwise stay that way.
    if (e.fullscreen) gui.command(toolkit::WindowCommand::FullScreenOff);
    // Moved out first because the erase overwrites or destroys this slot. Later sessions then
    // shift down by one, and a focus index held by the caller has to follow, as
    // focus_after_removal computes.
    SessionEntry removed = std::move(e);
    sessions.erase(sessions.begin() + static_cast<std::ptrdiff_t>(index));
    return removed;
}

std::string history_record_id(std::uint64_t connected_unix_secs, std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    std::uint64_t nanos = 0;
    if (since.count() >= 0) {
        // The fraction comes from the current time, not the connection time. Connected at second
        // 1700000000 and recorded at a fraction of .123456789, the id is 1700000000-123456700. A
        // clock before 1970 leaves the second part at 0.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
        nanos = static_cast<std::uint64_t>(ns) / 100 * 100;
    }
    return fmt::format("{}-{}", connected_unix_secs, nanos);
}

std::optional<Record> session_record(const SessionEntry& entry, const account_ui::AccountUi& account,
                                     const base::Clock& clock) {
    if (!entry.connected_at) return std::nullopt;
    const auto& c = *entry.connected_at;
    Record r;
    r.id = history_record_id(c.unix_secs, clock.system_now());
    r.device = entry.target_id;
    r.alias = address_book_name(account, entry.target_id).value_or(std::string());
    r.customer = customer_of(account, entry.target_id);
    r.start = static_cast<std::int64_t>(c.unix_secs);
    // The length is measured on the monotonic clock, so setting the system clock during a session
    // does not distort it; only start uses Unix time.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - c.at).count();
    // A negative value would wrap to a huge number in the unsigned field.
    r.secs = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
    r.synced = false;
    return r;
}

std::vector<Record> unsynced_upload_rows(const std::vector<Record>& history) {
    std::vector<Record> rows;
    for (const auto& r : history) {
        // Only unsynced rows count towards the limit: 30 synced Records followed by 120 unsynced
        // give the first 100 of those 120. Taking them from the front yields the newest only while
        // history is kept newest first.
        if (rows.size() == kUploadLimit) break;
        if (!r.synced) rows.push_back(r);
    }
    return rows;
}

void upload_unsynced_records(account_ui::AccountUi& account, const std::vector<Record>& history) {
    auto rows = unsynced_upload_rows(history);
    // Without an account or a team the Records simply stay unsynced in history, and a later call
    // can pick them up.
    const bool in_team = account.me && account.team.team;
    if (!rows.empty() && in_team) {
        // The rows are copies owned by the task, so history may change while the upload runs.
        // Their synced flags are not set here.
        account_ui::spawn_account_task(account,
                                       account_ui::upload_sessions_task(account_ui::task_context(account), std::move(rows)));
    }
}

}  // namespace app
