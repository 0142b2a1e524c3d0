// tavrune-app-driver TARGET PASSWORD [SECONDS]: the desktop program's window and state, which on its
// first frame opens a viewer session to TARGET. It reports on standard output, one line each:
//   CONNECTED                 the session reached Connected
//   PICTURE W H               the first picture arrived as the session's texture (remote size W x H)
//   FRAME_US N MAX_US M       GUI-thread time of logic and ui per frame over the session (mean, max)
//   ENDED TEXT                the session ended by itself (TEXT: the connect error), exit code 1
// After the picture (and SECONDS more of it, default 0) it closes the tab as the window would and
// exits through the program's own exit (code 0).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/session/viewer_sessions.hpp"
#include "app/toolkit/native.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

class Driver final : public app::toolkit::Application {
public:
    Driver(app::toolkit::Gui& gui, std::string target, std::string password, std::chrono::seconds linger)
        : app_(app::App::create(app::AppInit{}, gui)),
          target_(std::move(target)),
          password_(std::move(password)),
          linger_(linger) {}

    void logic(app::toolkit::Gui& gui) override {
        frame_start_ = Clock::now();
        if (!opened_) {
            app::open_session(*app_, gui, target_, password_);
            opened_ = true;
        }
        app_->logic(gui);
        if (app_->sessions.empty()) {
            say(fmt::format("ENDED {}", app_->connect_error.value_or("")));
            std::fflush(nullptr);
            std::_Exit(1);
        }
        auto& entry = app_->sessions[0];
        if (!connected_ && std::holds_alternative<app::session_status::Connected>(entry.status)) {
            connected_ = true;
            say("CONNECTED");
        }
        if (!picture_at_ && entry.texture) {
            picture_at_ = Clock::now();
            say(fmt::format("PICTURE {} {}", entry.remote_size.width, entry.remote_size.height));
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
        app_->sessions[0].handle.commands.send(core::viewer::command::Disconnect{});
        app::close_session(*app_, gui, 0);
        app_->on_exit();
    }

    std::unique_ptr<app::App> app_;
    std::string target_;
    std::string password_;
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
    if (argc < 3) {
        std::fputs("usage: tavrune-app-driver TARGET PASSWORD [SECONDS]\n", stderr);
        return 2;
    }
    const std::string target = argv[1];
    const std::string password = argv[2];
    const auto linger = std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 0);
    app::toolkit::WindowOptions options;
    options.title = "Tavrune Remote";
    auto st = app::toolkit::run_native(options, [&](app::toolkit::Gui& gui) -> std::unique_ptr<app::toolkit::Application> {
        return std::make_unique<Driver>(gui, target, password, linger);
    });
    if (!st) {
        std::fprintf(stderr, "%s\n", st.error().to_string().c_str());
        return 1;
    }
    return 0;
}
