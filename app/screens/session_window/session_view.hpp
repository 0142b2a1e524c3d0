#pragma once
// The central view of the focused viewer session: the remote picture (fitted or 1:1), the input
// sent to the host, dropped files, the transfer rows and the notice; a progress card while there
// is no picture. App::ui draws it inside the central panel (no inner margin; background black
// while Connected, else (23,21,58)):
//
//   auto view = session_ui::session_view(entry, title, gui, app.now());
//   if (view.cancel) { ...send Disconnect, then close_session for the focused index... }
#include <string_view>

#include "app/sessions/viewer_sessions.hpp"
#include "app/toolkit/gui.hpp"

namespace app::session_ui {

struct ViewAnswer {
    bool cancel = false;  // the progress card's "Vazgeç"
    friend bool operator==(const ViewAnswer&, const ViewAnswer&) = default;
};

// `title` is the display name (address-book name, else the formatted ID).
ViewAnswer session_view(SessionEntry& entry, std::string_view title, toolkit::Gui& gui, SteadyTime now);

}  // namespace app::session_ui
