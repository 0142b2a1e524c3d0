#pragma once
// The per-session step of the frame: a due reconnect, the viewer task's events, the newest picture
// as the session's texture and thumbnail, and the session's end (an automatic reconnect, or the
// end message, the saved thumbnail, the history Record and the entry's removal).
#include <cstddef>
#include <optional>

#include "app/sessions/viewer_sessions.hpp"
#include "app/toolkit/gui.hpp"
#include "core/viewer/viewer_events.hpp"

namespace app {
struct App;
}

namespace app::session {

enum class StepResult {
    Kept,     // the entry is still at its index: the caller steps on
    Removed,  // the entry is gone: the caller looks at the same index again
};

// One frame of the entry at `index` (which must exist).
StepResult pump_session(App& app, toolkit::Gui& gui, std::size_t index);

// Applies one event to the entry at `index`; an Ended event is kept in `ended` (a later one
// replaces an earlier one) for the end step.
void apply_viewer_event(App& app, std::size_t index, core::viewer::ViewerEvent event,
                        std::optional<core::viewer::ViewerEnd>& ended);

// Every open session, in tab order; removed entries leave the index where it was.
void pump_sessions(App& app, toolkit::Gui& gui);

// What the session's pictures changed, taken out of its slot: applied to the entry's picture,
// kept as not yet shown, and counted by the thumbnail rule.
void take_picture(App& app, SessionEntry& entry, core::record::PictureUpdate update);

// What of the entry's newest picture is not yet shown goes into its texture (made when there is
// none; only the changed parts when it has the picture's size); true when anything was given.
// For the tab in front only: the pump calls it, and the window before it draws a tab that has just
// come to the front.
bool show_newest_picture(SessionEntry& entry, toolkit::Gui& gui);

}  // namespace app::session
