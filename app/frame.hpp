#pragma once
// The pieces of the window frame and exit that tests reach on their own.
#include <cstddef>
#include <optional>

#include "app/screens/session_window/session_tabs.hpp"

namespace app {

struct App;

// A focus choice made in the frame of a tab close names a tab of the list before the close: a tab
// behind the closed one moves down one; the closed tab itself gives no focus.
std::optional<session::FocusChoice> focus_after_close(std::optional<session::FocusChoice> focus,
                                                      std::optional<std::size_t> closed);

// HostCommand Shutdown, then Disconnect to every session in list order (the exit's first part).
void send_exit_commands(App& app);

}  // namespace app
