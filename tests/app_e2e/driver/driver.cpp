// tavrune-app-driver SECONDS TARGET PASSWORD [TARGET PASSWORD ...]: the desktop program's window and
// state, which on its first frame opens a viewer session to each TARGET (the last one in front). It
// reports on standard output, one line each:
//   CONNECTED                 every session reached Connected
//   PICTURE W H               every session shows a picture (W x H: the first session's remote size)
//   FRAME_US N MAX_US M ...   GUI-thread time of logic and ui per frame while connected (mean, max)
//   ENDED TEXT                a session ended by itself (TEXT: the connect error), exit code 1
// SECONDS after the pictures it closes the tabs as the window would and exits through the program's
// own exit (code 0).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/sessions/viewer_sessions.hpp"
#include "app/toolkit/native.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

class Driver final : public app::toolkit::Application {
public:
    using Target = std::pair<std::string, std::string>;
    Driver(app::toolkit::Gui& gui, std::vector<Target> targets, std::chrono::seconds linger)
        : app_(app::App::create(app::AppInit{}, gui)), targets_(std::move(targets)), linger_(linger) {}

    void logic(app::toolkit::Gui& gui) override {
        frame_start_ = Clock::now();
        if (!opened_) {
            for (const auto& [target, password] : targets_) app::open_session(*app_, gui, target, password);
            opened_ = true;
        }
        app_->logic(gui);
        if (app_->sessions.size() < targets_.size()) {
            say(fmt::format("ENDED {}", app_->connect_error.value_or("")));
            std::fflush(nullptr);
            std::_Exit(1);
        }
        const auto all = [&](auto&& test) {
            return std::all_of(app_->sessions.begin(), app_->sessions.end(), test);
        };
        if (!connected_ && all([](const app::SessionEntry& e) {
                return std::holds_alternative<app::session_status::Connected>(e.status);
            })) {
            connected_ = true;
            say("CONNECTED");
        }
        if (!picture_at_ && all([](const app::SessionEntry& e) { return e.texture.has_value(); })) {
            picture_at_ = Clock::now();
            const auto& first = app_->sessions[0];
            say(fmt::format("PICTURE {} {}", first.remote_size.width, first.remote_size.height));
        }
        if (picture_at_) gui.request_repaint_after(std::chrono::milliseconds(33));
    }

    void ui(app::toolkit::Gui& gui) override {
        app_->ui(gui);
        const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - frame_start_).count();
        if (connected_) {
            total_us_ += spent;
            max_us_ = std::max<long long>(max_us_, spent);
            ++frames_;
        }
        if (picture_at_ && Clock::now() - *picture_at_ >= linger_) finish(gui);
    }

private:
    void finish(app::toolkit::Gui& gui) {
        say(fmt::format("FRAME_US {} MAX_US {} FRAMES {}", frames_ ? total_us_ / frames_ : 0, max_us_, frames_));
        while (!app_->sessions.empty()) {
            app_->sessions[0].handle.commands.send(core::viewer::command::Disconnect{});
            app::close_session(*app_, gui, 0);
        }
        app_->on_exit();
    }

    std::unique_ptr<app::App> app_;
    std::vector<Target> targets_;
    std::chrono::seconds linger_;
    bool opened_ = false;
    bool connected_ = false;
    std::optional<Clock::time_point> picture_at_;
    Clock::time_point frame_start_{};
    long long total_us_ = 0;
    long long max_us_ = 0;
    long long frames_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc % 2 != 0) {
        std::fputs("usage: tavrune-app-driver SECONDS TARGET PASSWORD [TARGET PASSWORD ...]\n", stderr);
        return 2;
    }
    const auto linger = std::chrono::seconds(std::atoi(argv[1]));
    std::vector<Driver::Target> targets;
    for (int i = 2; i + 1 < argc; i += 2) targets.emplace_back(argv[i], argv[i + 1]);
    app::toolkit::WindowOptions options;
    options.title = "Tavrune Remote";
    auto st = app::toolkit::run_native(options, [&](app::toolkit::Gui& gui) -> std::unique_ptr<app::toolkit::Application> {
        return std::make_unique<Driver>(gui, targets, linger);
    });
    if (!st) {
        std::fprintf(stderr, "%s\n", st.error().to_string().c_str());
        return 1;
    }
    return 0;
}
