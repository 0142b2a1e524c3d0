#pragma once
#include <fcntl.h>
#include <unistd.h>

// Steps the runs through the real windows share: waiting for what a window shows, a copy's
// environment, where the view paints a fitted remote screen, screenshots under the build's
// screenshot folder, and a person's hands: a click with its pause, typing and shortcuts, the
// clipboard held or read by another X client, the keyboard map.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <memory>
#include <optional>
#include <regex>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app_e2e/child.hpp"
#include "tests/support/test_support.hpp"
#include "tools/demo/harness/png_writer.hpp"
#include "tools/demo/harness/time_scale.hpp"
#include "tools/desktop-driver/items.hpp"
#include "tools/desktop-driver/x_input.hpp"
#include "tools/desktop-driver/x_keys.hpp"
#include "tools/signal-server/fixture.hpp"

namespace desktop_e2e {

using app_e2e::kSessionLimit;
using app_e2e::kStartLimit;
using app_e2e::kStepLimit;

// Polls `done` every 100 ms for up to `limit` (scaled); it is asked once more at the end.
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + tools::demo::scaled(limit);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

// The ID and password of a host copy's CRED line (test mode prints it when it is up), awaited up
// to `limit` (scaled); none when it did not come or the output ended first. The lines read before
// it go to `seen`, for the failure's text.
struct Credentials {
    std::string id, password;
};
inline std::optional<Credentials> read_credentials(app_e2e::Child& copy, std::chrono::milliseconds limit,
                                                   std::string* seen = nullptr) {
    static const std::regex cred_re(R"(CRED ([0-9]{9}) (\S+))");
    const auto deadline = std::chrono::steady_clock::now() + tools::demo::scaled(limit);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        const auto line = copy.line(left);
        if (!line) return std::nullopt;
        std::smatch m;
        if (std::regex_match(*line, m, cred_re)) return Credentials{m[1], m[2]};
        if (seen) *seen += *line + "\n";
    }
}

// What the copy's last frame showed: its labels, for the text of a wait that did not end.
inline std::string seen_labels(const std::filesystem::path& items) {
    std::string out;
    std::size_t n = 0;
    for (const auto& it : tools::desktop_driver::read_items(items)) {
        if (++n > 60) {
            out += " ...";
            break;
        }
        out += (out.empty() ? "\"" : ", \"") + it.label + "\"";
    }
    return out.empty() ? "no frame recorded" : "the window showed " + out;
}

// The screen centre of the widget labelled `label` once the copy's window shows it, up to `limit`
// (scaled).
inline std::optional<tools::desktop_driver::Point> wait_shown(const std::string& display, const std::string& title,
                                                              const std::filesystem::path& items,
                                                              const std::string& label,
                                                              std::chrono::milliseconds limit) {
    return tools::desktop_driver::wait_item(display, title, items, label, tools::demo::scaled(limit));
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

// Where the widget is once its window has settled: the same place twice, 200 ms apart; waited for
// up to `limit` (scaled).
inline std::optional<tools::desktop_driver::Point> settled(const std::string& display, const std::string& title,
                                                           const std::filesystem::path& items, const std::string& label,
                                                           std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + tools::demo::scaled(limit);
    std::optional<tools::desktop_driver::Point> last;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto at = tools::desktop_driver::wait_item(display, title, items, label, left);
        if (!at) return std::nullopt;
        if (last && last->x == at->x && last->y == at->y) return at;
        last = at;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return std::nullopt;
}

// A hand's click: over the spot first, the button held for a moment, let go. The window manager
// takes every press first (focus on click) and meanwhile the server holds the pointer's events
// back, not the keyboard's: on a starved machine the keys typed next reached the program before
// the click they follow. So the click is through once the server's pointer follows a nudge of a
// point made after it; nothing else waits: what is typed next comes as soon as a person's would.
inline base::Status hand_click(const std::string& display, tools::desktop_driver::Point at) {
    namespace dd = tools::desktop_driver;
    if (auto st = dd::move_pointer(display, at.x, at.y); !st) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    if (auto st = dd::button(display, true); !st) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    if (auto st = dd::button(display, false); !st) return st;
    if (auto st = dd::move_pointer(display, at.x + 1, at.y); !st) return st;
    const bool through = wait_for(
        [&] {
            const auto now = dd::pointer_position(display);
            return now && now->x == at.x + 1 && now->y == at.y;
        },
        std::chrono::seconds(20));
    if (!through) return base::fail("the window manager did not let the click at {},{} through", at.x, at.y);
    return base::ok();
}

// The keyboard map of a display, as `setxkbmap` sets it ("tr" for the Turkish Q layout).
inline bool set_keymap(const std::string& display, const std::string& layout) {
    return app_e2e::run("/usr/bin/setxkbmap", {"-display", display, layout}, {}, std::chrono::seconds(10)) ==
           std::optional<int>(0);
}

// The CLIPBOARD's text as another client reads it; none when nobody owns it.
inline std::optional<std::string> read_clipboard(const std::string& display) {
    app_e2e::Child reader("/usr/bin/xclip", {"-selection", "clipboard", "-o"}, {{"DISPLAY", display}});
    if (!reader.started()) return std::nullopt;
    std::string text = reader.rest(std::chrono::seconds(5));
    if (reader.wait(std::chrono::seconds(5)) != std::optional<int>(0)) return std::nullopt;
    return text;
}

// Another X client that owns the CLIPBOARD selection with `text` until it is destroyed (or another
// owner takes it, which ends it), as a text copied in an editor is held. Its running commentary
// tells how many requests for the text it has answered.
class ClipboardOwner {
public:
    ClipboardOwner(const std::string& display, const std::filesystem::path& folder, std::string_view text)
        : display_(display), text_(text), file_(folder / "clipboard.txt"), log_(folder / "xclip.log") {
        std::filesystem::create_directories(folder);
        testsupport::write_text(file_, text_);
        // In the foreground, so that it is ended by its id; its commentary on standard error goes
        // to its log.
        const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (log >= 0 && saved >= 0) ::dup2(log, STDERR_FILENO);
        child_ = std::make_unique<app_e2e::Child>(
            "/usr/bin/xclip", std::vector<std::string>{"-selection", "clipboard", "-verbose", file_.string()},
            std::map<std::string, std::string>{{"DISPLAY", display}});
        if (saved >= 0) {
            ::dup2(saved, STDERR_FILENO);
            ::close(saved);
        }
        if (log >= 0) ::close(log);
    }
    // Started and holding the selection: another client reads its text (awaited, bounded).
    bool started() const {
        if (!child_ || !child_->started()) return false;
        return wait_for([&] { return read_clipboard(display_) == text_; }, kStepLimit);
    }
    // Still the owner: nobody has taken the selection from it.
    bool owns() const { return child_ && !child_->wait(std::chrono::milliseconds(0)); }
    // The requests for its text it has answered so far.
    std::size_t served() const {
        const std::string commentary = testsupport::read_text(log_);
        std::size_t waits = 0;
        for (auto at = commentary.find("Waiting for selection request number"); at != std::string::npos;
             at = commentary.find("Waiting for selection request number", at + 1)) {
            ++waits;
        }
        return waits == 0 ? 0 : waits - 1;  // it says so before the first request, then after each
    }
    // Until a request beyond the first `before` has been answered (bounded).
    bool served_after(std::size_t before) const {
        return wait_for([&] { return served() > before; }, kStepLimit);
    }

private:
    std::string display_;
    std::string text_;
    std::filesystem::path file_;
    std::filesystem::path log_;
    std::unique_ptr<app_e2e::Child> child_;
};

// The program's main window title, as the driver finds it.
inline const std::string kProgramTitle = "Tavrune Remote";

// A copy of the program on one display, in its own folders (see copy_env).
struct Copy {
    std::filesystem::path folder;
    std::string display;
    std::unique_ptr<app_e2e::Child> child;
    std::filesystem::path items() const { return folder / "items.jsonl"; }
    std::string log() const { return testsupport::read_text(folder / "config" / "tavrune.log"); }
    std::string audit() const { return testsupport::read_text(folder / "config" / "audit.jsonl"); }
    bool shows(const std::string& label) const {
        for (const auto& it : tools::desktop_driver::read_items(items()))
            if (it.label == label || it.id == label) return true;
        return false;
    }
    bool shows_prefix(const std::string& prefix) const {
        for (const auto& it : tools::desktop_driver::read_items(items()))
            if (it.label.starts_with(prefix)) return true;
        return false;
    }
};

// A host's display and a viewer's, 1280x800, each with a window manager as a person's has
// (placement, frames, focus on click), and a signalling service on loopback.
class TwoDisplays : public testing::Test {
protected:
    void SetUp() override {
        namespace dd = tools::desktop_driver;
        ASSERT_TRUE(host_x.ok());
        ASSERT_TRUE(viewer_x.ok());
        for (auto [display, wm] : {std::pair{&host_x, &host_wm}, {&viewer_x, &viewer_wm}}) {
            *wm = std::make_unique<app_e2e::Child>("/usr/bin/openbox", std::vector<std::string>{"--sm-disable"},
                                                   std::map<std::string, std::string>{{"DISPLAY", display->display()}});
            ASSERT_TRUE((*wm)->started());
            ASSERT_TRUE(wait_for([&] { return dd::window_manager_running(display->display()); }, kStartLimit))
                << "openbox did not start on " << display->display();
        }
        ASSERT_TRUE(server.start().has_value());
    }

    // Clicks the widget labelled `label` in the copy's window once it has settled; fails with the
    // copy's log.
    void click(const Copy& c, const std::string& label, std::chrono::milliseconds limit = kStepLimit) {
        const auto at = settled(c.display, kProgramTitle, c.items(), label, limit);
        ASSERT_TRUE(at) << "no \"" << label << "\" on " << c.display << " within " << tools::demo::scaled(limit).count()
                        << " ms; " << seen_labels(c.items()) << "\ntavrune.log:\n" << c.log();
        ASSERT_NO_FATAL_FAILURE(press(c.display, *at));
    }

    // As a hand clicks: over the spot first, then a press held for a moment. A click of no length
    // into a window that does not have the focus yet is lost about every other time under openbox.
    static void press(const std::string& display, tools::desktop_driver::Point at) {
        namespace dd = tools::desktop_driver;
        using std::chrono::milliseconds;
        ASSERT_TRUE(dd::move_pointer(display, at.x, at.y).has_value());
        std::this_thread::sleep_for(milliseconds(200));
        ASSERT_TRUE(dd::button(display, true).has_value());
        std::this_thread::sleep_for(milliseconds(80));
        ASSERT_TRUE(dd::button(display, false).has_value());
        std::this_thread::sleep_for(milliseconds(150));
    }

    testsupport::TempDir dir;
    testsupport::XvfbServer host_x{1280, 800};
    testsupport::XvfbServer viewer_x{1280, 800};
    std::unique_ptr<app_e2e::Child> host_wm, viewer_wm;
    tools::signal_server::SignalServer server;
};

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

}  // namespace desktop_e2e
