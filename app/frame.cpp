// The window frame and exit. A placeholder until the window frame lands.
#include <imgui.h>

#include "app/app.hpp"

namespace app {

void App::ui(toolkit::Gui&) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::TextUnformatted("Tavrune Remote");
    ImGui::End();
}

void App::on_exit() {}

}  // namespace app
