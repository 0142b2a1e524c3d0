#pragma once
// The session window's strip of tabs: the home tab, one tab per open viewer session, the
// new-connection button and, at the right end, the bar of the focused session with its menu.
// Drawn by App::ui inside the top panel "tabs" (exactly 52 high, background (23,21,58), inner
// margin 10 left and right) while `sessions` is not empty:
//
//   auto tabs = session::session_tabs(app, gui);
//   if (tabs.disconnect) ...send Disconnect to app.sessions[*tabs.disconnect]...
//   if (tabs.close) close_session(app, gui, *tabs.close);
//   if (tabs.focus) apply_quality_presets(app, tabs.focus->session.has_value(), tabs.focus->session.value_or(0));
#include <cstddef>
#include <memory>
#include <optional>

#include "app/app.hpp"
#include "app/toolkit/gui.hpp"
#include "core/viewer/viewer_events.hpp"
#include "platform/file_picker.hpp"

namespace app::session {

// A focus choice: a session tab by index, or none for the main pages (the home tab, "+").
struct FocusChoice {
    std::optional<std::size_t> session;
    friend bool operator==(const FocusChoice&, const FocusChoice&) = default;
};

// The strip's requests of one frame.
struct TabAnswers {
    std::optional<FocusChoice> focus;      // a tab, the home tab or "+" was chosen
    std::optional<std::size_t> disconnect; // the cross of that tab was clicked
    std::optional<std::size_t> close;      // the bar's disconnect while a reconnect is pending
    friend bool operator==(const TabAnswers&, const TabAnswers&) = default;
};

// The whole row. A focus choice away from the focused session releases, on that session, every
// key and button still held down there.
TabAnswers session_tabs(App& app, toolkit::Gui& gui);

// The tabs (home, sessions, "+") and, for the focused session, its bar.
void session_tab_list(App& app, toolkit::Gui& gui, TabAnswers& answers);

// The bar of the session at `index`, right to left from the row's right end; drawn only while it is
// Connected.
void session_top_bar(App& app, std::size_t index, toolkit::Gui& gui, TabAnswers& answers);

// The items of the bar's "Diğer" menu for the session at `index`.
void session_menu(App& app, std::size_t index, toolkit::Gui& gui);

// The six Input commands of Ctrl+Alt+Del: Control_L, Alt_L and Delete down, then up in reverse.
void send_ctrl_alt_del(const core::async::Sender<core::viewer::ViewerCommand>& commands);

// The picker that "Dosya gönder" runs (the system's by default; tests put a fake in place).
void set_session_file_picker(std::shared_ptr<platform::FilePicker> picker);
std::shared_ptr<platform::FilePicker> session_file_picker();

// Body of the "Dosya gönder" thread: each chosen path, in the picker's order, as SendFile.
void send_files_thread(core::async::Sender<core::viewer::ViewerCommand> commands,
                       std::shared_ptr<platform::FilePicker> picker);

// Enters or leaves full-screen mode for the session: sets `fullscreen` and tells the window.
void set_full_screen(SessionEntry& entry, toolkit::Gui& gui, bool on);

}  // namespace app::session
