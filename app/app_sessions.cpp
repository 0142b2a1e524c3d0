// The viewer-session operations of app/app.hpp: those of app/sessions, handed the fields of the
// application state they work on.
#include <utility>

#include "app/app.hpp"

namespace app {

// Hands the call to the overload whose first argument is a ViewerStarter; that type is what keeps
// the return line from calling this function again.
ViewerHandle start_viewer_session(App& app, toolkit::Gui& gui, const std::string& server, const std::string& target_id,
                                  const std::string& password,
                                  std::shared_ptr<core::account::AccountClient> account,
                                  std::shared_ptr<core::extras::IncomingQuota> file_quota) {
    // Holds app by reference, so it must not be called once app is gone. With no starter function
    // set, the task is dropped unstarted.
    const ViewerStarter start = [&app](ViewerTask task) {
        if (app.starters.start_viewer_session) app.starters.start_viewer_session(app.runtime->executor(), std::move(task));
    };
    return start_viewer_session(start, gui, server, target_id, password, std::move(account), std::move(file_quota));
}

void open_session(App& app, toolkit::Gui& gui, const std::string& target_id, const std::string& password) {
    // One session per target: a second request only puts the focus on the open one, and the
    // password given with it is not used.
    for (std::size_t i = 0; i < app.sessions.size(); ++i) {
        if (app.sessions[i].target_id == target_id) {
            apply_quality_presets(app, true, i);
            return;
        }
    }
    std::shared_ptr<core::account::AccountClient> account;
    // The client is passed on only while account_ui.me is set; otherwise the session gets a null
    // pointer.
    if (app.account_ui.me) account = app.account_ui.client;
    SessionEntry entry;
    entry.target_id = target_id;
    entry.password = password;
    entry.handle =
        start_viewer_session(app, gui, app.server_url, target_id, password, std::move(account), entry.file_quota);
    app.sessions.push_back(std::move(entry));
    apply_quality_presets(app, true, app.sessions.size() - 1);
}

void apply_quality_presets(App& app, bool focus, std::size_t index) {
    apply_quality_presets(app.sessions, app.focused_session, focus, index);
}

void send_quality_preset(App& app, std::size_t index) { send_quality_preset(app.sessions, app.focused_session, index); }

void close_session(App& app, toolkit::Gui& gui, std::size_t index) {
    SessionEntry removed = remove_session(app.sessions, app.thumb_cache, gui, index);
    history_record_from_session(app, removed);
    // The focus is dropped whichever session was closed, since the indexes behind it have shifted.
    // A caller that wants another session in front sets it afterwards, as session_tab_row does.
    app.focused_session.reset();
    // `removed` goes here, and with it the command sender of a task that still runs.
}

void history_record_from_session(App& app, const SessionEntry& entry) {
    auto record = session_record(entry, app.account_ui, *app.clock);
    if (!record) return;
    // The newest record goes first, and the list is saved before the upload is asked for.
    app.history.insert(app.history.begin(), std::move(*record));
    app.save_history();
    sync_history_records(app);
}

void sync_history_records(App& app) {
    upload_unsynced_records(app.account_ui, app.history);
    app.history_sync_at = app.now();
}

}  // namespace app
