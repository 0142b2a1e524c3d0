#pragma once
// An App on the headless harness (tall, so long lists are drawn whole): a manual clock, a fake host
// task and viewer start; optionally the local account service, reached through TAVRUNE_SERVER, with
// the App's own runtime running the account tasks against it.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/account/account_tasks.hpp"
#include "app/app.hpp"
#include "app/screen_set.hpp"
#include "app/theme/layout.hpp"
#include "tests/account/fixture.hpp"
#include "tests/support/test_support.hpp"
#include "tests/ui_harness/harness.hpp"

namespace pages_test {

using namespace std::chrono_literals;
using nlohmann::json;

inline constexpr char kEmail[] = "tech@example.com";
inline constexpr char kPassword[] = "parola12345";

class PagesFixture : public testing::Test {
protected:
    void TearDown() override {
        app.reset();
        srv.reset();
    }

    // An App without a service: account tasks are queued on a context nobody runs.
    void make_app() { start_app("ws://127.0.0.1:9", true); }

    // The local account service and an App whose client talks to it.
    void make_app_with_service() {
        srv = std::make_unique<accounttest::AccountServer>();
        start_app(srv->signalling(), false);
    }

    void start_app(const std::string& server, bool park_tasks) {
        env.set("TAVRUNE_CONFIG_DIR", (dir.path() / "config").string())
            .set("TAVRUNE_SERVER", server)
            .set("TAVRUNE_MACHINE_FILE", (dir.path() / "machine.json").string())
            .set("TAVRUNE_USER_PROFILE", (dir.path() / "profile").string())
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
        app = app::App::create({}, harness.gui(), clock, std::move(s));
        if (park_tasks) app->account_ui.rt = parked.get_executor();
    }

    // One frame: the event pump, then `page` in a full-window panel.
    void frame(const std::function<void(app::App&, app::toolkit::Gui&)>& page) { harness.frame(draw(page)); }

    ui_harness::Draw draw(std::function<void(app::App&, app::toolkit::Gui&)> page) {
        return [this, page](app::toolkit::Gui& gui) {
            app->logic(gui);
            app::theme::PanelOptions options;
            options.background = app::theme::palette::white;
            options.padding = ImVec2(32, 8);
            app::theme::central_panel("page", options, [&] { page(*app, gui); });
        };
    }

    // Frames until `pred` holds (at most `limit` of wall time).
    bool frames_until(const std::function<void(app::App&, app::toolkit::Gui&)>& page, const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            frame(page);
            if (pred()) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(5ms);
        }
    }

    // Signs in through the real sign-in task and waits for the first snapshot.
    void sign_in(const std::function<void(app::App&, app::toolkit::Gui&)>& page) {
        app::account_ui::spawn_login(app->account_ui, kEmail, kPassword, std::nullopt);
        ASSERT_TRUE(frames_until(page, [&] { return app->account_ui.me.has_value() && app->account_ui.account_loaded; }));
        ASSERT_TRUE(frames_until(page, [&] { return !app->account_ui.account_busy; }));
    }

    // Frames until the service has logged `count` requests of `route`, then a few more.
    bool wait_requests(const std::function<void(app::App&, app::toolkit::Gui&)>& page, const std::string& route,
                       std::size_t count) {
        return frames_until(page, [&] { return srv->requests(route).size() >= count; });
    }

    std::optional<app::theme::ItemRecord> find_id(std::string_view id) const {
        for (const auto& it : harness.items())
            if (it.id == id) return it;
        return std::nullopt;
    }
    std::size_t count_label(std::string_view label) const {
        std::size_t n = 0;
        for (const auto& it : harness.items())
            if (it.label == label) ++n;
        return n;
    }
    // Draws a frame first, so a form opened by the last click is there.
    bool click_id(std::string_view id, const std::function<void(app::App&, app::toolkit::Gui&)>& page) {
        frame(page);
        const auto it = find_id(id);
        if (!it) return false;
        return harness.click_at(ImVec2((it->min.x + it->max.x) / 2, (it->min.y + it->max.y) / 2), draw(page));
    }
    // Right click on an item, then a click on "Sil" in its menu.
    bool delete_by_menu(std::string_view label, const std::function<void(app::App&, app::toolkit::Gui&)>& page) {
        const auto it = harness.find(label);
        if (!it) return false;
        harness.move_mouse(ImVec2(it->min.x + 5, (it->min.y + it->max.y) / 2));
        frame(page);
        harness.mouse_button(app::toolkit::PointerButton::Secondary, true);
        frame(page);
        harness.mouse_button(app::toolkit::PointerButton::Secondary, false);
        frame(page);
        frame(page);
        return harness.click("Sil", draw(page));
    }
    bool type_into_id(std::string_view id, std::string_view text,
                      const std::function<void(app::App&, app::toolkit::Gui&)>& page) {
        if (!click_id(id, page)) return false;
        harness.type(text, draw(page));
        return true;
    }

    // The JSON body of a logged request.
    static json body_of(const json& request) {
        const auto& b = request.at("body");
        return b.is_string() ? json::parse(b.get<std::string>()) : b;
    }

    std::vector<core::host::HostCommand> sent_host_commands() {
        std::vector<core::host::HostCommand> out;
        while (auto c = host_commands.try_recv()) out.push_back(std::move(*c));
        return out;
    }

    void account(app::account_ui::AccountEvent::Value value) {
        app->account_ui.tx.send(app::account_ui::AccountEvent{app->account_ui.client->generation(), std::move(value)});
    }

    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    base::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)),
                            std::chrono::steady_clock::time_point(std::chrono::hours(10))};
    ui_harness::Harness harness{ImVec2(1280, 30000)};
    boost::asio::io_context parked;
    std::unique_ptr<accounttest::AccountServer> srv;
    core::host::HostEventSender host_events;
    core::host::HostCommandReceiver host_commands;
    std::vector<app::ViewerTask> viewer_tasks;
    std::unique_ptr<app::App> app;
};

}  // namespace pages_test
