#include "tools/ui-shots/screens.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#if defined(TAVRUNE_SHOTS_APP_SCREENS)
#include "tools/ui-shots/app_screens_shots.hpp"
#endif

namespace ui_shots {

const std::filesystem::path& scratch_config_folder() {
    // Never destroyed, so the removal at exit can still read it.
    static const std::filesystem::path* folder = [] {
        std::string name = (std::filesystem::temp_directory_path() / "ui-shots-XXXXXX").string();
        // The screens must never read or write the configuration of whoever runs the tool.
        if (::mkdtemp(name.data()) == nullptr) {
            std::perror("ui-shots: no configuration folder of its own");
            std::exit(1);
        }
        auto* made = new std::filesystem::path(name);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(*folder, ec);
        });
        return made;
    }();
    return *folder;
}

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
