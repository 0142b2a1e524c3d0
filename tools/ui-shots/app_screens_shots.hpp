#pragma once
// The main window's and the customer's screens for ui-shots, drawn through App::ui from an
// application state with idle background starters and a scratch configuration folder.
#include <vector>

#include "tools/ui-shots/screens.hpp"

namespace ui_shots {

void add_app_screen_shots(std::vector<ScreenEntry>& table);

}  // namespace ui_shots
