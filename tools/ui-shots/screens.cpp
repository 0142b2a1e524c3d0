#include "tools/ui-shots/screens.hpp"

#if defined(TAVRUNE_SHOTS_APP_SCREENS)
#include "tools/ui-shots/app_screens_shots.hpp"
#endif

namespace ui_shots {

const std::vector<ScreenEntry>& screen_table() {
    static const std::vector<ScreenEntry> table = [] {
        std::vector<ScreenEntry> t = {
            {"gallery", 1280, 900, draw_gallery},
        };
        for (auto& e : page_screens()) t.push_back(std::move(e));
#if defined(TAVRUNE_SHOTS_APP_SCREENS)
        add_app_screen_shots(t);
#endif
        return t;
    }();
    return table;
}

}  // namespace ui_shots
