/*
 * Keeps the list of open sessions in step with their background tasks. Opening builds the
 * channels, hands one end of each to the task, appends the entry and focuses it; closing takes the
 * entry out and turns it into a history record, which may then be uploaded. The focus is an index
 * into `app.sessions`, so whatever removes an entry must also reset it. It also decides the frame
 * rate asked of each task.
 */
#include "app/session/viewer_sessions.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/account/account_tasks.hpp"
#include "app/account/device_names.hpp"
#include "app/app.hpp"
#include "app/shell_helpers.hpp"
#include "core/helpers.hpp"

namespace app {
namespace {

constexpr std::size_t kUploadLimit = 100;

// For caller mistakes such as a bad index: stopping with a message beats reading past the end of a
// container.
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
    // The first entry with this ID decides. If it has no group, or its group is not in the list,
    // the result is empty even when a later duplicate entry has one.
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

ViewerHandle start_viewer_session(App& app, toolkit::Gui& gui, const std::string& server, const std::string& target_id,
                                  const std::string& password,
                                  std::shared_ptr<core::account::AccountClient> account) {
    // Most of a session's events (its pictures while the tab is behind, unchanged statistics)
    // need no frame: the session pump asks for one when they do.
    const core::async::Repaint repaint = gui.logic_wake();
    auto [events, events_rx] = core::async::make_ui_channel<core::viewer::ViewerEvent>(repaint);
    auto [commands, commands_rx] = core::async::make_channel<core::viewer::ViewerCommand>();
    // The slot is copied into the task and moved into the handle, so both sides hold it; the
    // channel ends are moved, each having one owner.
    core::FrameSlot frame = core::make_frame_slot();
    ViewerTask task;
    task.config.server = server;
    task.config.target_id = target_id;
    task.config.password = password;
    task.config.key_path = core::join_path(core::config_dir(), "viewer.key");
    task.config.account = std::move(account);
    task.events = std::move(events);
    task.commands = std::move(commands_rx);
    task.frame = frame;
    // With no starter set, the task and its channel ends are dropped on return; the caller still
    // gets a handle, but no event will come through it.
    if (app.starters.start_viewer_session) app.starters.start_viewer_session(app.runtime->executor(), std::move(task));
    return ViewerHandle{std::move(commands), std::move(frame), std::move(events_rx)};
}

void open_session(App& app, toolkit::Gui& gui, const std::string& target_id, const std::string& password) {
    // An open entry is only focused, whatever its status: one that is reconnecting is not started
    // afresh.
    for (std::size_t i = 0; i < app.sessions.size(); ++i) {
        if (app.sessions[i].target_id == target_id) {
            apply_quality_presets(app, true, i);
            return;
        }
    }
    std::shared_ptr<core::account::AccountClient> account;
    // The account client goes along only while signed in; otherwise the task gets a null pointer.
    if (app.account_ui.me) account = app.account_ui.client;
    SessionEntry entry;
    entry.target_id = target_id;
    entry.password = password;
    entry.handle = start_viewer_session(app, gui, app.server_url, target_id, password, std::move(account));
    app.sessions.push_back(std::move(entry));
    // The entry must already be in the list, since this call sends to every listed session and
    // stores the new one's index.
    apply_quality_presets(app, true, app.sessions.size() - 1);
}

void apply_quality_presets(App& app, bool focus, std::size_t index) {
    const std::optional<std::size_t> next = focus ? std::optional<std::size_t>(index) : std::nullopt;
    // Calling this again with the same focus sends nothing. On a move from tab 0 to tab 1 of
    // three, all at "Dengeli", tab 1 gets 2000 kbps at 30 fps, tabs 0 and 2 get 2000 kbps at 5.
    if (next == app.focused_session) return;
    for (std::size_t i = 0; i < app.sessions.size(); ++i) {
        const auto& e = app.sessions[i];
        const QualityPreset& p = preset_of(e);
        const std::uint32_t fps = focus && i == index ? p.fps : kUnfocusedFps;
        e.handle.commands.send(core::viewer::command::SetQuality{p.kbps, fps});
    }
    app.focused_session = next;
}

void send_quality_preset(App& app, std::size_t index) {
    if (index >= app.sessions.size()) broken_invariant("send_quality_preset: no such session");
    const auto& e = app.sessions[index];
    const QualityPreset& p = preset_of(e);
    // With no focused session the comparison is false, so the low rate applies. The focus itself
    // is left as it is.
    const std::uint32_t fps = app.focused_session == index ? p.fps : kUnfocusedFps;
    e.handle.commands.send(core::viewer::command::SetQuality{p.kbps, fps});
}

void close_session(App& app, toolkit::Gui& gui, std::size_t index) {
    if (index >= app.sessions.size()) broken_invariant("close_session: no such session");
    SessionEntry& e = app.sessions[index];
    // Done while `e` is still whole. A failed save does not stop the closing; the cached image is
    // dropped because the saved one may have replaced it.
    if (e.thumbnail) {
        (void)thumbs::save_thumbnail(e.target_id, *e.thumbnail);
        app.thumb_cache.erase(e.target_id);
    }
    if (e.fullscreen) gui.command(toolkit::WindowCommand::FullScreenOff);
    // Moved out before the erase, which leaves `e` referring to another entry or none; the record
    // below still needs the ID and connection time.
    SessionEntry removed = std::move(e);
    app.sessions.erase(app.sessions.begin() + static_cast<std::ptrdiff_t>(index));
    history_record_from_session(app, removed);
    // Erasing shifts every later index, so the old focus may name the wrong tab even if another
    // one was closed. With none stored, the next focus on any tab differs from it and sends the
    // presets again.
    app.focused_session.reset();
    // `removed` goes here, and with it the command sender of a task that still runs.
}

// The seconds are those of the connection, the fraction that of `now`: 1700000000 and a fraction
// of 123456789 ns give "1700000000-123456700". The fraction is not padded with zeros, and a clock
// before 1970 gives 0.
std::string history_record_id(std::uint64_t connected_unix_secs, std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    std::uint64_t nanos = 0;
    if (since.count() >= 0) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
        nanos = static_cast<std::uint64_t>(ns) / 100 * 100;
    }
    return fmt::format("{}-{}", connected_unix_secs, nanos);
}

void history_record_from_session(App& app, const SessionEntry& entry) {
    if (!entry.connected_at) return;
    const auto& c = *entry.connected_at;
    Record r;
    r.id = history_record_id(c.unix_secs, app.clock->system_now());
    r.device = entry.target_id;
    r.alias = address_book_name(app.account_ui, entry.target_id).value_or(std::string());
    r.customer = customer_of(app.account_ui, entry.target_id);
    r.start = static_cast<std::int64_t>(c.unix_secs);
    // Measured on the monotonic clock, so changing the system time during a session does not
    // distort its length. A negative difference becomes 0 before the unsigned cast could make it
    // huge.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(app.now() - c.at).count();
    r.secs = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
    r.synced = false;
    // New records go to the front, which keeps the list newest first. The insert must precede both
    // calls below, as they work from `app.history`.
    app.history.insert(app.history.begin(), std::move(r));
    app.save_history();
    sync_history_records(app);
}

std::vector<Record> unsynced_upload_rows(const std::vector<Record>& history) {
    std::vector<Record> rows;
    for (const auto& r : history) {
        // With 130 unsynced records the newest 100 are taken; the other 30 have to wait for a
        // later call.
        if (rows.size() == kUploadLimit) break;
        if (!r.synced) rows.push_back(r);
    }
    return rows;
}

void sync_history_records(App& app) {
    auto rows = unsynced_upload_rows(app.history);
    const bool in_team = app.account_ui.me && app.account_ui.team.team;
    if (!rows.empty() && in_team) {
        // The task gets copies, so the history may change while it runs. No record is marked
        // synced here, and one still unmarked at the next call is picked again.
        account_ui::spawn_account_task(
            app.account_ui, account_ui::upload_sessions_task(account_ui::task_context(app.account_ui), std::move(rows)));
    }
    app.history_sync_at = app.now();
}

}  // namespace app
