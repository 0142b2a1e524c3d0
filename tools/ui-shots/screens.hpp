#pragma once
// The screens ui-shots can draw. Each entry draws one screen, in the real window, from state it
// builds itself; add a line to the table in screens.cpp for a new screen.
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "app/toolkit/gui.hpp"

namespace ui_shots {

struct ScreenEntry {
    std::string_view name;
    float width = 1280;   // window size in points
    float height = 760;
    // Called once per frame inside the ImGui frame.
    std::function<void(app::toolkit::Gui&)> draw;
    // Frames before the picture is taken (layouts settle over the first frames).
    int frames = 6;
};

const std::vector<ScreenEntry>& screen_table();

// The account pages, the history tabs and the Settings cards (pages.cpp), signed out and in.
std::vector<ScreenEntry> page_screens();

// A configuration folder of this process's own under the temporary folder, made on the first call
// and removed when the process ends (after its picture is written).
const std::filesystem::path& scratch_config_folder();

// The gallery of the theme: icons, badges, avatars, dots, buttons, divider, card, modal, fonts.
void draw_gallery(app::toolkit::Gui& gui);

}  // namespace ui_shots
