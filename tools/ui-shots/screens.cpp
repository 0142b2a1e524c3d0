#include "tools/ui-shots/screens.hpp"

namespace ui_shots {

const std::vector<ScreenEntry>& screen_table() {
    static const std::vector<ScreenEntry> table = {
        {"gallery", 1280, 900, draw_gallery},
    };
    return table;
}

}  // namespace ui_shots
