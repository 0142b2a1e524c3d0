#pragma once
// A headless session window: the application state with no background tasks, sessions whose
// command channels the test reads, and the frame's layout as the window frame draws it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/screen_set.hpp"
#include "app/screens/session_window/chat_window.hpp"
#include "app/screens/session_window/session_tabs.hpp"
#include "app/screens/session_window/session_view.hpp"
#include "app/theme/layout.hpp"
#include "base/clock.hpp"
#include "tests/support/test_support.hpp"
#include "tests/ui_harness/harness.hpp"

namespace session_test {

using core::viewer::ViewerCommand;
namespace command = core::viewer::command;

class SessionWindow : public testing::Test {
protected:
    SessionWindow();
    ~SessionWindow() override;

    // Appends a Connected session with a small picture; returns its index.
    std::size_t add_session(const std::string& id);
    app::SessionEntry& entry(std::size_t i = 0) { return app->sessions.at(i); }
    // Every command sent to the session so far (drains its channel).
    std::vector<ViewerCommand> take(std::size_t i = 0);
    // Only the Input key events, as (keysym, down).
    static std::vector<core::extras::Key> keys_of(const std::vector<ViewerCommand>& cmds);
    static std::vector<core::extras::InputEvent> inputs_of(const std::vector<ViewerCommand>& cmds);

    // One frame laid out as App::ui does in normal mode with sessions open.
    void draw(app::toolkit::Gui& gui);
    ui_harness::Draw drawer() {
        return [this](app::toolkit::Gui& gui) { draw(gui); };
    }
    void frames(int n = 1) { h.frames(n, drawer()); }
    bool click(std::string_view label) { return h.click(label, drawer()); }

    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    ui_harness::Harness h{ImVec2(1280, 760)};
    base::ManualClock clock;
    std::unique_ptr<app::App> app;
    std::vector<core::async::Receiver<ViewerCommand>> receivers;
    app::session_ui::ViewAnswer last_view;
    app::session::TabAnswers last_tabs;
    std::vector<std::string> chat_sent;
    // Answers of the consent dialog, drawn as the frame does while a request is pending.
    std::vector<app::ConsentAnswer> consent_answers;
};

}  // namespace session_test
