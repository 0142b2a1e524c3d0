#pragma once
// Steps the runs through the real windows share: waiting for what a window shows, a copy's
// environment, where the view paints a fitted remote screen, and screenshots under the build's
// screenshot folder.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "tools/demo/harness/png_writer.hpp"
#include "tools/desktop-driver/items.hpp"
#include "tools/desktop-driver/x_input.hpp"

namespace desktop_e2e {

// Polls `done` every 100 ms; it is asked once more at the end.
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

// A copy of tavrune-remote in its own folders on `display`, in test mode (its CRED line, its
// widget records), its WebRTC on `bind_ip`.
inline std::map<std::string, std::string> copy_env(const std::filesystem::path& folder, const std::string& display,
                                                   const std::string& server, const std::string& bind_ip = "127.0.0.1") {
    std::filesystem::create_directories(folder / "config");
    std::filesystem::create_directories(folder / "profile");
    return {{"DISPLAY", display},
            {"TAVRUNE_CONFIG_DIR", (folder / "config").string()},
            {"TAVRUNE_USER_PROFILE", (folder / "profile").string()},
            {"TAVRUNE_MACHINE_FILE", (folder / "machine.json").string()},
            {"TAVRUNE_SERVER", server},
            {"TAVRUNE_UI_TEST", "1"},
            {"TAVRUNE_UI_ITEMS_FILE", (folder / "items.jsonl").string()},
            {"BIND_IP", bind_ip}};
}

// Where the view paints the remote screen: the window below the 52-point tab strip, the picture
// fitted and centred in it.
struct Picture {
    float left = 0, top = 0, scale = 1;
    int width = 0, height = 0;  // the remote screen's pixels
    tools::desktop_driver::Point to_view(tools::desktop_driver::Point remote) const {
        return {static_cast<int>(left + (static_cast<float>(remote.x) + 0.5f) * scale),
                static_cast<int>(top + (static_cast<float>(remote.y) + 0.5f) * scale)};
    }
};

inline Picture fitted_picture(tools::desktop_driver::Point origin, tools::desktop_driver::Point window, int remote_w,
                              int remote_h) {
    constexpr float strip = 52;
    const float rw = static_cast<float>(window.x), rh = static_cast<float>(window.y) - strip;
    Picture p;
    p.width = remote_w;
    p.height = remote_h;
    p.scale = std::min(rw / static_cast<float>(remote_w), rh / static_cast<float>(remote_h));
    p.left = static_cast<float>(origin.x) + (rw - static_cast<float>(remote_w) * p.scale) / 2;
    p.top = static_cast<float>(origin.y) + strip + (rh - static_cast<float>(remote_h) * p.scale) / 2;
    return p;
}

// The display's screen as TAVRUNE_SCREENSHOT_DIR/`name`.png (`name` may hold a folder).
inline void save_shot(const std::string& display, const std::string& name) {
    const std::filesystem::path file = std::filesystem::path(TAVRUNE_SCREENSHOT_DIR) / (name + ".png");
    std::filesystem::create_directories(file.parent_path());
    if (auto shot = tools::desktop_driver::screenshot(display)) (void)tools::demo::write_png(file, *shot);
}

}  // namespace desktop_e2e
