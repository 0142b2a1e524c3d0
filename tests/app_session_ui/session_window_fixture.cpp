/*
 * Drives the application with no task behind its sessions: the tests keep the receiving end of
 * each session's command channel and read from it what the interface sent. add_session appends to
 * the session list and to the receiver list together, so one index serves for both. draw lays out
 * a frame as tabs, consent dialog, chat panel and central view, in that order, and leaves the
 * answers in members that the test reads afterwards.
 */
#include "tests/app_session_ui/session_window_fixture.hpp"

#include <vector>

namespace session_test {

SessionWindow::SessionWindow() {
    // Both variables are in place before the App is constructed, which is why it is made in the
    // body and not in an initializer.
    env.set("TAVRUNE_CONFIG_DIR", dir.path().string());
    env.set("TAVRUNE_SERVER", "ws://127.0.0.1:9");
    app = std::make_unique<app::App>(app::AppInit{}, h.gui(), clock, app::Starters{});
}

SessionWindow::~SessionWindow() {
    // The picker is set through a free function, outside the App, so one installed by a test would
    // outlast it.
    app::session::set_session_file_picker(nullptr);
    // By declaration order the receivers would be destroyed before the App; the reset ends the App
    // while they still exist.
    app.reset();
}

std::size_t SessionWindow::add_session(const std::string& id) {
    app::SessionEntry e;
    e.target_id = id;
    auto [tx, rx] = core::async::make_channel<ViewerCommand>();
    e.handle.commands = std::move(tx);
    e.handle.frame = core::make_frame_slot();
    receivers.push_back(std::move(rx));
    e.status = app::session_status::Connected{};
    std::vector<std::uint8_t> rgba(16 * 9 * 4, 200);
    auto tex = h.gui().load_texture(app::remote_texture_name(id), 16, 9, rgba, app::toolkit::TextureFilter::Linear);
    // EXPECT, because ASSERT returns without a value and this function must return an index. On
    // failure the session is still added, without a texture.
    EXPECT_TRUE(tex.has_value());
    if (tex) e.texture = std::move(*tex);
    app->sessions.push_back(std::move(e));
    app->focused_session = app->sessions.size() - 1;
    return app->sessions.size() - 1;
}

// Empties the channel without waiting, so a second call returns just what was sent in between. An
// index without a receiver throws.
std::vector<ViewerCommand> SessionWindow::take(std::size_t i) {
    std::vector<ViewerCommand> out;
    while (auto c = receivers.at(i).try_recv()) out.push_back(std::move(*c));
    return out;
}

std::vector<core::extras::InputEvent> SessionWindow::inputs_of(const std::vector<ViewerCommand>& cmds) {
    std::vector<core::extras::InputEvent> out;
    for (const auto& c : cmds)
        if (const auto* in = std::get_if<command::Input>(&c)) out.push_back(in->event);
    return out;
}

std::vector<core::extras::Key> SessionWindow::keys_of(const std::vector<ViewerCommand>& cmds) {
    std::vector<core::extras::Key> out;
    for (const auto& e : inputs_of(cmds))
        if (const auto* k = std::get_if<core::extras::Key>(&e)) out.push_back(*k);
    return out;
}

void SessionWindow::draw(app::toolkit::Gui& gui) {
    namespace theme = app::theme;
    // Cleared first, so an early return below cannot leave the answers of an earlier frame
    // standing.
    last_tabs = {};
    last_view = {};
    theme::top_panel("tabs", {.exact = 52, .background = theme::rgb(23, 21, 58), .padding = ImVec2(10, 0)},
                     [&] { last_tabs = app::session::session_tabs(*app, gui); });
    if (last_tabs.disconnect) app->sessions[*last_tabs.disconnect].handle.commands.send(ViewerCommand{command::Disconnect{}});
    if (last_tabs.focus)
        app::apply_quality_presets(*app, last_tabs.focus->session.has_value(), last_tabs.focus->session.value_or(0));
    if (app->pending_request) {
        // A request past its deadline shows zero, not a negative time.
        const auto remaining = std::max(std::chrono::nanoseconds(0), app->pending_request->deadline - app->now());
        app::ConsentAnswer answer = app::ConsentAnswer::None;
        theme::modal("consent", {}, [&] {
            answer = app::consent_window(*app->pending_request, app->customer, remaining, std::chrono::seconds(30),
                                         app::Rgba8{91, 61, 245, 255});
        });
        if (answer != app::ConsentAnswer::None) {
            consent_answers.push_back(answer);
            // The request is dropped after the modal is done, since the dialog works on a
            // reference into it.
            app->pending_request.reset();
        }
    }
    // Covers both the home tab and an index beyond the end of the list; last_view then stays
    // empty.
    if (!app->focused_session || *app->focused_session >= app->sessions.size()) return;
    app::SessionEntry& e = app->sessions[*app->focused_session];
    const bool connected = std::holds_alternative<app::session_status::Connected>(e.status);
    // The chat panel is laid out before the central panel, which takes the room that is left.
    if (connected && e.chat.open) {
        if (auto text = app::session_ui::chat_panel(e.chat, gui, "viewer_chat")) {
            chat_sent.push_back(*text);
            e.handle.commands.send(ViewerCommand{command::SendChat{*text}});
        }
    }
    theme::central_panel("session_view", {.background = connected ? theme::palette::black : theme::rgb(23, 21, 58)},
                         [&] { last_view = app::session_ui::session_view(e, "Test cihazı", gui, app->now()); });
}

}  // namespace session_test
