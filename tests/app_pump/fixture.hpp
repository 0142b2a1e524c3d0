#pragma once
// An App on the headless harness: a manual clock, fake task starters that hand the test the host
// task's and every viewer task's channel ends, and account tasks queued on a context nobody runs.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/screen_set.hpp"
#include "tests/support/test_support.hpp"
#include "tests/ui_harness/harness.hpp"

namespace pump_test {

using namespace std::chrono_literals;

class AppFixture : public testing::Test {
protected:
    void SetUp() override { make_app({}); }

    void TearDown() override {
        app.reset();
        app::screen_set() = saved_screens;
    }

    void make_app(app::AppInit init) {
        app.reset();
        viewer_tasks.clear();
        ++generation;  // every App gets a configuration folder of its own
        env.set("TAVRUNE_CONFIG_DIR", config_dir().string())
            .set("TAVRUNE_SERVER", "ws://127.0.0.1:9")
            .set("TAVRUNE_MACHINE_FILE", (dir / "machine.json").string())
            .unset("SIGNAL")
            .unset("TAVRUNE_UI_TEST");
        app::Starters s;
        s.run_host = [this](boost::asio::any_io_executor, core::host::HostConfig, core::host::HostEventSender events,
                            core::host::HostCommandReceiver commands) {
            host_events = std::move(events);
            host_commands = std::move(commands);
        };
        s.start_viewer_session = [this](boost::asio::any_io_executor, app::ViewerTask task) {
            viewer_tasks.push_back(std::move(task));
        };
        s.restore_login_task = [](app::account_ui::AccountUi&) {};
        s.run_update_check = [](boost::asio::any_io_executor, std::string, core::update::SharedUpdateStatus) {};
        app = app::App::create(std::move(init), harness.gui(), clock, std::move(s));
        // Account tasks are only queued: nothing reaches a service.
        app->account_ui.rt = account_io.get_executor();
    }

    std::filesystem::path config_dir() const { return dir.path() / ("config-" + std::to_string(generation)); }

    // One frame of the program: logic, then the window.
    void frame() { harness.frame(draw()); }
    void frames(int n) {
        for (int i = 0; i < n; ++i) frame();
    }
    // That frame as a draw function, for the harness's clicks and typing.
    ui_harness::Draw draw() {
        return [this](app::toolkit::Gui& gui) {
            app->logic(gui);
            app->ui(gui);
        };
    }
    // The item of the last frame whose whole label is `id`, and a click on its centre.
    std::optional<app::theme::ItemRecord> by_id(std::string_view id) const {
        for (const auto& i : harness.items())
            if (i.id == id) return i;
        return std::nullopt;
    }
    bool click_id(std::string_view id) {
        const auto item = by_id(id);
        return item && harness.click_at(ImVec2((item->min.x + item->max.x) / 2, (item->min.y + item->max.y) / 2), draw());
    }
    // Only the event pump.
    void logic() {
        harness.frame([this](app::toolkit::Gui& gui) { app->logic(gui); });
    }

    void host(core::host::HostEvent event) { host_events.send(std::move(event)); }

    void account(app::account_ui::AccountEvent::Value value) {
        app->account_ui.tx.send(app::account_ui::AccountEvent{app->account_ui.client->generation(), std::move(value)});
    }

    std::vector<core::host::HostCommand> sent_host_commands() {
        std::vector<core::host::HostCommand> out;
        while (auto c = host_commands.try_recv()) out.push_back(std::move(*c));
        return out;
    }

    std::vector<core::viewer::ViewerCommand> sent_viewer_commands(std::size_t task) {
        std::vector<core::viewer::ViewerCommand> out;
        while (auto c = viewer_tasks.at(task).commands.try_recv()) out.push_back(std::move(*c));
        return out;
    }

    void viewer(std::size_t task, core::viewer::ViewerEvent event) { viewer_tasks.at(task).events.send(std::move(event)); }

    void open(const std::string& id, const std::string& password = "parola") {
        harness.frame([&](app::toolkit::Gui& gui) { app::open_session(*app, gui, id, password); });
    }

    void sign_in() { app->account_ui.me = core::account::Me{"u1", "tek@ornek.com", true, std::nullopt}; }

    app::toolkit::Gui& gui() { return harness.gui(); }

    testsupport::TempDir dir;
    int generation = 0;
    testsupport::ScopedEnv env;
    base::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)),
                            std::chrono::steady_clock::time_point(std::chrono::hours(10))};
    ui_harness::Harness harness;
    boost::asio::io_context account_io;
    core::host::HostEventSender host_events;
    core::host::HostCommandReceiver host_commands;
    std::vector<app::ViewerTask> viewer_tasks;
    app::ScreenSet saved_screens = app::screen_set();
    std::unique_ptr<app::App> app;
};

}  // namespace pump_test
