// Stand-ins for the account pages and the settings pages until their own code lands: each draws
// its name and answers nothing.
#include <imgui.h>

#include "app/app.hpp"
#include "app/screens.hpp"

namespace app {

void queue_page(App&, toolkit::Gui&) { ImGui::TextUnformatted("queue_page"); }
void address_book_page(App&, toolkit::Gui&) { ImGui::TextUnformatted("address_book_page"); }
void history_page(App&, toolkit::Gui&) { ImGui::TextUnformatted("history_page"); }
void settings_page(App&, toolkit::Gui&) { ImGui::TextUnformatted("settings_page"); }

}  // namespace app
