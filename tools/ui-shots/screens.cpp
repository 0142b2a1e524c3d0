#include "tools/ui-shots/screens.hpp"

namespace ui_shots {

const std::vector<ScreenEntry>& screen_table() {
    static const std::vector<ScreenEntry> table = [] {
        std::vector<ScreenEntry> t = {
            {"gallery", 1280, 900, draw_gallery},
        };
        for (auto& e : page_screens()) t.push_back(std::move(e));
        return t;
    }();
    return table;
}

}  // namespace ui_shots
