// The application state with fake starters: what App::create starts and with what, the customer
// state, and the viewer-session operations.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/screens/main_window/screen_helpers.hpp"
#include "app/sessions/viewer_sessions.hpp"
#include "app/settings/settings.hpp"
#include "base/base64.hpp"
#include "base/clock.hpp"
#include "tests/account/fixture.hpp"
#include "tests/support/test_support.hpp"
#include "tests/ui_harness/harness.hpp"

namespace {

using namespace app;
using core::viewer::ViewerCommand;
using core::viewer::command::SetQuality;

// What the fake starters were asked to start.
struct Started {
    // hosts, host_events and host_commands grow together, one element per start, so the same index
    // in all three belongs to the same host task.
    std::vector<core::host::HostConfig> hosts;
    std::vector<core::host::HostEventSender> host_events;
    std::vector<core::host::HostCommandReceiver> host_commands;
    // Each task holds the receiving end of its session's command channel. Keeping it here lets a
    // test read what the window sent and see when the sender is gone.
    std::vector<ViewerTask> viewers;
    int restores = 0;
    std::vector<std::string> updates;
};

// Each starter holds its own copy of the shared pointer. A test may therefore replace its record
// between two apps: the older app goes on writing to the old record, the next one to the new.
Starters fake_starters(std::shared_ptr<Started> s) {
    Starters f;
    // Returns at once and keeps the channel ends, so the app sees a host task that is started but
    // silent. The test plays the host through them.
    f.run_host = [s](boost::asio::any_io_executor, core::host::HostConfig c, core::host::HostEventSender e,
                     core::host::HostCommandReceiver r) {
        s->hosts.push_back(std::move(c));
        s->host_events.push_back(std::move(e));
        s->host_commands.push_back(std::move(r));
    };
    f.start_viewer_session = [s](boost::asio::any_io_executor, ViewerTask t) { s->viewers.push_back(std::move(t)); };
    f.restore_login_task = [s](account_ui::AccountUi&) { ++s->restores; };
    f.run_update_check = [s](boost::asio::any_io_executor, std::string server, core::update::SharedUpdateStatus) {
        s->updates.push_back(std::move(server));
    };
    return f;
}

// A 1x1 red PNG.
const char* kRedPixelPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

// Builds apps on fake starters, a fake window and a clock that stands still, so that starting an
// app launches no real host or viewer and times can be compared exactly.
class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        // These have to be set before App::create, which takes its server and folders from them. A
        // test that needs another server sets it again before calling make.
        env.set("TAVRUNE_CONFIG_DIR", (dir / "cfg").string())
            .set("TAVRUNE_MACHINE_FILE", (dir / "machine.json").string())
            .set("TAVRUNE_SERVER", "ws://127.0.0.1:9")
            .unset("SIGNAL");
    }

    // Passing a brand gives the customer state. The app works with the fixture's gui and clock,
    // which outlive it because a test's locals are destroyed before the fixture.
    std::unique_ptr<App> make(std::optional<brand::Brand> brand = std::nullopt, bool service = false) {
        AppInit init;
        init.brand = std::move(brand);
        init.service_mode = service;
        return App::create(std::move(init), gui, clock, fake_starters(started));
    }

    // Empties the task's queue, so each call returns what was sent since the previous one. An
    // index without a task throws instead of reading past the end.
    std::vector<ViewerCommand> commands_of(std::size_t task) {
        std::vector<ViewerCommand> out;
        while (auto c = started->viewers.at(task).commands.try_recv()) out.push_back(std::move(*c));
        return out;
    }

    // Reduces the commands to pairs of kbps and fps and skips the other kinds, so a comparison
    // doesn't break when a session also sends something else.
    static std::vector<std::pair<std::uint32_t, std::uint32_t>> qualities(const std::vector<ViewerCommand>& cs) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
        for (const auto& c : cs) {
            if (auto q = std::get_if<SetQuality>(&c)) out.emplace_back(q->kbps, q->fps);
        }
        return out;
    }

    // Members are destroyed in reverse order, so the folder outlives everything declared below it.
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    ui_harness::FakeGui gui;
    // Wall time starts at 1,800,000,000 seconds and steady time at 100 hours. Both move only when
    // a test advances the clock.
    base::ManualClock clock{std::chrono::system_clock::time_point{std::chrono::seconds(1'800'000'000)},
                            std::chrono::steady_clock::time_point{std::chrono::hours(100)}};
    std::shared_ptr<Started> started = std::make_shared<Started>();
};

TEST_F(AppTest, StartsRestoreAndHostWithTheServerRule) {
    auto app = make();
    EXPECT_EQ(app->server_url, "ws://127.0.0.1:9");
    EXPECT_EQ(started->restores, 1);
    ASSERT_EQ(started->hosts.size(), 1u);
    EXPECT_EQ(started->hosts[0].server, "ws://127.0.0.1:9");
    EXPECT_EQ(started->hosts[0].key_path, dir / "cfg" / "host.key");
    EXPECT_EQ(started->hosts[0].permanent_password, std::nullopt);
    EXPECT_TRUE(started->updates.empty());  // not in service mode
    EXPECT_FALSE(app->customer);
    EXPECT_FALSE(app->minimise_pending);
    EXPECT_EQ(app->page, Page::Connect);
    EXPECT_EQ(app->history_tab, HistoryTab::Connections);
    EXPECT_TRUE(std::holds_alternative<server_state::Connecting>(app->server_state));
    // Due at the present moment, so the first refresh doesn't wait for a full period.
    EXPECT_EQ(app->refresh_at, clock.steady_now());
    // The account address is derived from the signalling one: ws becomes http, and /api/v1 is
    // appended.
    EXPECT_EQ(app->account_ui.client->base(), "http://127.0.0.1:9/api/v1");
    // The host task's events reach the window's receiver and ask for a repaint.
    started->host_events[0].send(core::host::event::Connecting{});
    EXPECT_TRUE(app->host_rx.try_recv());
    EXPECT_GE(gui.background_repaints(), 1);
    // The window's commands reach the host task.
    app->host_tx.send(core::host::command::RenewPassword{});
    EXPECT_TRUE(started->host_commands[0].try_recv());
}

// The update check needs service mode and is stopped only by the exact text "off". "OFF" is not
// recognised and leaves it running.
TEST_F(AppTest, UpdaterGate) {
    struct Case {
        bool service;
        std::optional<std::string> updates;
        bool runs;
    };
    const std::vector<Case> cases = {
        {true, std::nullopt, true}, {true, "off", false}, {true, "OFF", true},
        {true, "on", true},         {false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        started = std::make_shared<Started>();
        // Written before make, because the choice is made while the app is created. A case without
        // a value gets an empty object, not an object with a null.
        testsupport::write_text(dir / "machine.json", c.updates ? R"({"updates":")" + *c.updates + R"("})" : "{}");
        auto app = make(std::nullopt, c.service);
        EXPECT_EQ(started->updates.size(), c.runs ? 1u : 0u) << c.service << " " << c.updates.value_or("-");
        if (c.runs) {
            EXPECT_EQ(started->updates[0], "ws://127.0.0.1:9");
        }
        EXPECT_EQ(app->minimise_pending, c.service);
        EXPECT_EQ(app->service_mode, c.service);
    }
}

TEST_F(AppTest, StoredPasswordOnlyWithoutBrand) {
    Settings s = Settings::load();
    ASSERT_TRUE(wrap_secret(s, std::string("kalıcı-parola-1")));
    {
        // The inner scope ends the first app before the second one is created on the same folders.
        auto app = make();
        ASSERT_EQ(started->hosts.size(), 1u);
        EXPECT_EQ(started->hosts[0].permanent_password, "kalıcı-parola-1");
    }
    started = std::make_shared<Started>();
    // Even a brand with nothing filled in counts as a brand: the password is still stored, but it
    // isn't handed to the host.
    auto customer = make(brand::Brand{});
    ASSERT_EQ(started->hosts.size(), 1u);
    EXPECT_EQ(started->hosts[0].permanent_password, std::nullopt);
    ASSERT_TRUE(customer->customer);
}

TEST_F(AppTest, CustomerStateFromBrand) {
    brand::Brand b;
    b.name = "Çözüm";
    b.color = "#1e90ff";
    b.logo_png = kRedPixelPng;
    auto app = make(b);
    ASSERT_TRUE(app->customer);
    // Hex pairs to numbers: 1e is 30, 90 is 144 and ff is 255. The colour has no alpha part, so it
    // is opaque.
    EXPECT_EQ(app->customer->accent, (Rgba8{30, 144, 255, 255}));
    ASSERT_TRUE(app->customer->logo);
    EXPECT_EQ(app->customer->logo->name(), "brand-logo");
    const auto handle = gui.texture_by_name("brand-logo");
    ASSERT_TRUE(handle);
    EXPECT_EQ(gui.textures.at(*handle).filter, toolkit::TextureFilter::Linear);
    EXPECT_TRUE(std::holds_alternative<support_state::Idle>(app->customer->support));
    EXPECT_EQ(app->customer->brand.name, "Çözüm");

    started = std::make_shared<Started>();
    b.logo_png = "bm90IGEgcG5n";  // base64 of something that is no PNG
    // Without the leading "#" the colour isn't accepted and the default accent applies. Neither
    // this nor the unusable logo keeps the app from starting.
    b.color = "1e90ff";
    auto broken = make(b);
    EXPECT_FALSE(broken->customer->logo);
    EXPECT_EQ(broken->customer->accent, (Rgba8{91, 61, 245, 255}));
}

TEST_F(AppTest, HistoryAndAuditLoadedAtStart) {
    std::filesystem::create_directories(dir / "cfg");
    testsupport::write_text(dir / "cfg" / "history.jsonl",
                            R"({"id":"","synced":false,"start":1799990000,"secs":5,"device":"123456789","alias":"","customer":"","note":""})"
                            "\n");
    auto app = make();
    ASSERT_EQ(app->history.size(), 1u);
    // A record stored with an empty ID gets one made from its own data: "L", the start time, a
    // dash and the device.
    EXPECT_EQ(app->history[0].id, "L1799990000-123456789");
    EXPECT_EQ(app->history_sync_at, clock.steady_now());
}

TEST_F(AppTest, OpenSameIdTwiceFocusesTheTab) {
    auto app = make();
    open_session(*app, gui, "111111111", "pw-a");
    open_session(*app, gui, "222222222", "pw-b");
    // The third call finds the open tab, so it starts no task, ignores the new password and moves
    // the focus from tab 1 back to tab 0.
    open_session(*app, gui, "111111111", "other");
    EXPECT_EQ(started->viewers.size(), 2u);
    ASSERT_EQ(app->sessions.size(), 2u);
    EXPECT_EQ(app->focused_session, 0u);
    EXPECT_EQ(app->sessions[0].password, "pw-a");
    const auto& cfg = started->viewers[0].config;
    EXPECT_EQ(cfg.server, "ws://127.0.0.1:9");
    EXPECT_EQ(cfg.target_id, "111111111");
    EXPECT_EQ(cfg.password, "pw-a");
    EXPECT_EQ(cfg.key_path, dir / "cfg" / "viewer.key");
    EXPECT_EQ(cfg.account, nullptr);  // not signed in
    const auto& e = app->sessions[1];
    EXPECT_TRUE(std::holds_alternative<session_status::Connecting>(e.status));
    EXPECT_EQ(e.quality, 1u);
    EXPECT_EQ(e.remote_size, (RemoteSize{1280, 720}));
    EXPECT_EQ(e.next_transfer_id, 1'000'000u);
    EXPECT_TRUE(e.fit);
}

TEST_F(AppTest, SignedInSessionsGetTheAccountClient) {
    auto app = make();
    // Setting me is all it takes to count as signed in here. The session then shares the app's
    // client instead of getting one of its own.
    app->account_ui.me = core::account::Me{};
    open_session(*app, gui, "111111111", "pw");
    EXPECT_EQ(started->viewers[0].config.account, app->account_ui.client);
}

// Quality picks bitrate and frame rate: 0 is 900 kbps at 20 fps, 1 is 2000 at 30 and 2 is 6000 at
// 30. A session out of focus keeps its bitrate but drops to 5 fps. Presets go to all sessions when
// the focus changes, and to none when it stays.
TEST_F(AppTest, QualityPresetsFollowTheFocus) {
    auto app = make();
    open_session(*app, gui, "111111111", "a");
    EXPECT_EQ(qualities(commands_of(0)), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2000, 30}}));
    open_session(*app, gui, "222222222", "b");
    // Opening the second tab takes the focus, so the first one goes from 30 to 5 fps at the same
    // 2000 kbps.
    EXPECT_EQ(qualities(commands_of(0)), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2000, 5}}));
    EXPECT_EQ(qualities(commands_of(1)), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2000, 30}}));

    // Changing the field sends nothing by itself. The new values go out with the next change of
    // focus.
    app->sessions[1].quality = 2;
    app->sessions[0].quality = 0;
    apply_quality_presets(*app, true, 0);
    EXPECT_EQ(qualities(commands_of(0)), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{900, 20}}));
    EXPECT_EQ(qualities(commands_of(1)), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{6000, 5}}));

    apply_quality_presets(*app, true, 0);  // the tab in front again: nothing
    EXPECT_TRUE(commands_of(0).empty());
    EXPECT_TRUE(commands_of(1).empty());

    apply_quality_presets(*app, false, 0);  // the home tab
    EXPECT_EQ(app->focused_session, std::nullopt);
    EXPECT_EQ(qualities(commands_of(0)), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{900, 5}}));
    EXPECT_EQ(qualities(commands_of(1)), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{6000, 5}}));
    // With false the index plays no part: 1 instead of 0 is still the home tab, so nothing has
    // changed.
    apply_quality_presets(*app, false, 1);  // home again: nothing
    EXPECT_TRUE(commands_of(0).empty());

    // After a reconnect only the session pump's resend reaches the task.
    send_quality_preset(*app, 1);
    // The resend follows the current focus. The home tab is in front, so session 1 gets 5 fps
    // here, and 30 once it has the focus below.
    EXPECT_EQ(qualities(commands_of(1)), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{6000, 5}}));
    apply_quality_presets(*app, true, 1);
    (void)commands_of(0);
    (void)commands_of(1);
    send_quality_preset(*app, 1);
    EXPECT_EQ(qualities(commands_of(1)), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{6000, 30}}));
}

TEST_F(AppTest, QualityIndexOutOfRangeAborts) {
    auto app = make();
    open_session(*app, gui, "111111111", "a");
    // The presets are numbered 0 to 2, so 3 is the first invalid index. EXPECT_DEATH runs the call
    // in a child process, and the test process lives on.
    app->sessions[0].quality = 3;
    EXPECT_DEATH(apply_quality_presets(*app, false, 0), "quality preset");
}

TEST_F(AppTest, CloseSessionInOrder) {
    auto app = make();
    open_session(*app, gui, "111111111", "a");
    open_session(*app, gui, "222222222", "b");
    auto& e = app->sessions[0];
    // Two by one pixels at four bytes each: eight bytes of image data.
    e.thumbnail = thumbs::Thumbnail{std::vector<std::uint8_t>(4 * 2 * 1, 200), 2, 1};
    e.fullscreen = true;
    // Holds the start twice: wall time goes into the record, and steady time measures the
    // duration, so a changed system clock can't distort it.
    e.connected_at = ConnectedAt{1'799'999'000, clock.steady_now()};
    // Both devices are cached as having no picture. Closing must drop only the entry of the closed
    // one, or the thumbnail it has just saved would stay hidden behind the old answer.
    app->thumb_cache["111111111"] = std::nullopt;
    app->thumb_cache["222222222"] = std::nullopt;
    clock.advance(std::chrono::seconds(95) + std::chrono::milliseconds(700));
    const auto before_sync = app->history_sync_at;

    close_session(*app, gui, 0);

    EXPECT_TRUE(std::filesystem::exists(dir / "cfg" / "thumbs" / "111111111.png"));
    EXPECT_FALSE(app->thumb_cache.contains("111111111"));
    EXPECT_TRUE(app->thumb_cache.contains("222222222"));
    EXPECT_EQ(gui.commands, (std::vector<toolkit::WindowCommand>{toolkit::WindowCommand::FullScreenOff}));
    ASSERT_EQ(app->sessions.size(), 1u);
    EXPECT_EQ(app->sessions[0].target_id, "222222222");
    // Tab 1 had the focus and is still open, yet closing tab 0 leaves no focus. The remaining
    // session now has index 0, so the old number would be out of range.
    EXPECT_EQ(app->focused_session, std::nullopt);
    ASSERT_EQ(app->history.size(), 1u);
    const Record& r = app->history[0];
    EXPECT_EQ(r.device, "111111111");
    EXPECT_EQ(r.start, 1'799'999'000);
    // 95.7 seconds are cut to whole seconds, not rounded.
    EXPECT_EQ(r.secs, 95u);
    // The second part is the fraction of the current second in nanoseconds: the wall clock started
    // on a full second and moved by 95.7, which leaves 700,000,000.
    EXPECT_EQ(r.id, "1799999000-700000000");  // the wall clock moved with it
    EXPECT_FALSE(r.synced);
    EXPECT_NE(app->history_sync_at, before_sync);
    // The rewrite runs on the history writer's thread.
    if (app->history_writer) {
        // Waits until the writer is done. Without this the check for the file below could run
        // before it has been written.
        ASSERT_TRUE(app->history_writer->flush(std::chrono::seconds(5)));
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "cfg" / "history.jsonl"));
    // The task's command channel is closed (the entry and its sender are gone).
    (void)commands_of(0);
    // Checked after the queue has been drained, so commands still waiting in it can't affect the
    // answer. The other session's channel must stay open.
    EXPECT_TRUE(started->viewers[0].commands.closed());
    EXPECT_FALSE(started->viewers[1].commands.closed());
}

TEST_F(AppTest, ClosingTheOnlyTabAndNeverConnected) {
    auto app = make();
    open_session(*app, gui, "111111111", "a");
    close_session(*app, gui, 0);
    EXPECT_TRUE(app->sessions.empty());
    EXPECT_EQ(app->focused_session, std::nullopt);
    // connected_at was never set, and without it a closed session leaves no trace in the history.
    EXPECT_TRUE(app->history.empty());  // never reached Connected: no Record
    EXPECT_TRUE(gui.commands.empty());
}

// Names come from the address book first and from the device list if the ID isn't in it. The
// customer is the name of the entry's group, and it stays empty when the group no longer exists or
// the match is a plain device.
TEST_F(AppTest, RecordNamesFromTheAccount) {
    auto app = make();
    core::account::Group g{"g1", "Acme A.Ş."};
    core::account::Entry in_group;
    in_group.device_id = "111111111", in_group.alias = "Kasa", in_group.group_id = "g1";
    core::account::Entry lost_group;
    lost_group.device_id = "222222222", lost_group.alias = "Depo", lost_group.group_id = "gone";
    core::account::Device only_device;
    only_device.device_id = "333333333", only_device.alias = "Laptop";
    app->account_ui.address_book.groups = {g};
    app->account_ui.address_book.entries = {in_group, lost_group};
    app->account_ui.devices = {only_device};
    const ConnectedAt connected{1'799'999'000, clock.steady_now()};
    for (const char* id : {"111111111", "222222222", "333333333"}) {
        SessionEntry e;
        e.target_id = id;
        e.connected_at = connected;
        history_record_from_session(*app, e);
        // All three sessions share one start, so their durations are 0, 1 and 2 seconds. The last
        // one is in front and shows 2.
        clock.advance(std::chrono::seconds(1));
    }
    ASSERT_EQ(app->history.size(), 3u);  // newest first
    EXPECT_EQ(app->history[2].alias, "Kasa");
    EXPECT_EQ(app->history[2].customer, "Acme A.Ş.");
    EXPECT_EQ(app->history[1].alias, "Depo");
    EXPECT_EQ(app->history[1].customer, "");
    EXPECT_EQ(app->history[0].alias, "Laptop");
    EXPECT_EQ(app->history[0].customer, "");
    EXPECT_EQ(app->history[0].secs, 2u);
}

TEST_F(AppTest, SyncUploadsOnlySignedInAndInATeam) {
    accounttest::AccountServer server;
    server.tokens("acc-t", "ref-t");
    // Has to come before make, because the account client's address is fixed when the app is
    // created.
    env.set("TAVRUNE_SERVER", server.signalling());
    auto app = make();
    // The records run from r150, the newest, down to r1, in the newest-first order that the
    // history uses.
    for (int i = 0; i < 150; ++i) {
        Record r;
        r.id = fmt::format("r{}", 150 - i);
        r.start = 1'799'000'000 - i;
        r.device = "123456789";
        app->history.push_back(r);
    }
    const auto uploaded = [&] { return server.control("GET", "/_fixture/uploaded"); };
    clock.advance(std::chrono::seconds(50));
    sync_history_records(*app);  // not signed in
    EXPECT_EQ(app->history_sync_at, clock.steady_now());  // the period restarts anyway
    app->account_ui.me = core::account::Me{"u-1", "tech@example.com", true, std::nullopt};
    sync_history_records(*app);  // not in a team
    app->account_ui.team.team = core::account::TeamInfo{"t-1", "Ekip"};
    // get() waits until the client holds the tokens. An upload that started earlier would go out
    // without them.
    boost::asio::co_spawn(app->runtime->context(),
                          app->account_ui.client->replace_tokens(core::account::Tokens{"acc-t", "ref-t"}),
                          boost::asio::use_future)
        .get();
    sync_history_records(*app);
    std::optional<app::account_ui::AccountEvent> event;
    // The upload finishes on another thread and in real time, which the manual clock doesn't
    // govern, so this polls for up to 500 times 20 ms, ten seconds.
    for (int i = 0; i < 500 && !event; ++i) {
        event = app->account_ui.rx.try_recv();
        if (!event) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(event);
    const auto* done = std::get_if<app::account_ui::AccountEvent::SessionsUploaded>(&event->value);
    ASSERT_TRUE(done);
    // A single upload carries at most 100 records: r150 down to r51. The 50 older ones stay for a
    // later one.
    ASSERT_EQ(done->ids.size(), 100u);
    EXPECT_EQ(done->ids.front(), "r150");
    EXPECT_EQ(done->ids.back(), "r51");
    const auto rows = uploaded();
    ASSERT_EQ(rows.size(), 100u);  // the two calls before sent nothing
    EXPECT_EQ(rows[0].value("id", ""), "r150");
    EXPECT_EQ(rows[0].value("device_id", ""), "123456789");
}

TEST(UploadRows, NewestHundredUnsynced) {
    std::vector<Record> history;
    for (int i = 0; i < 160; ++i) {
        Record r;
        r.id = std::to_string(1000 - i);
        r.start = 1000 - i;
        // The IDs run from 1000 down to 841, and 1000 to 991 are synced. The limit of 100 applies
        // after skipping those, so the rows are 990 to 891.
        r.synced = i < 10;  // the ten newest are synced already
        history.push_back(r);
    }
    const auto rows = unsynced_upload_rows(history);
    ASSERT_EQ(rows.size(), 100u);
    EXPECT_EQ(rows.front().id, "990");
    EXPECT_EQ(rows.back().id, "891");
    EXPECT_TRUE(unsynced_upload_rows({}).empty());
}

TEST_F(AppTest, IdEntryFilterAndCopyNotice) {
    auto app = make();
    app->connect_id = " 123 456 789 ";
    app->partner_password = "old";
    app->connect_error = "x";
    // The spaces are ignored for the check but stay in the field. A valid ID opens the password
    // dialog and clears the previous password and error.
    id_entry_filter(*app);
    EXPECT_TRUE(app->partner_dialog_open);
    EXPECT_EQ(app->partner_password, "");
    EXPECT_EQ(app->connect_error, std::nullopt);
    EXPECT_EQ(app->connect_id, " 123 456 789 ");
    app->partner_dialog_open = false;
    // Nine digits, but the leading zero makes it an eight-digit number, so it is refused.
    app->connect_id = "012345678";
    id_entry_filter(*app);
    EXPECT_FALSE(app->partner_dialog_open);
    EXPECT_EQ(app->connect_error, "Kimlik 9 haneli bir sayı olmalı.");

    copy_with_notice(*app, gui, "123456789", "id");
    clock.advance(std::chrono::milliseconds(500));
    // There is one notice at a time: the second copy replaces the first one's tag and restarts its
    // time.
    copy_with_notice(*app, gui, "parola", "pw");
    EXPECT_EQ(gui.clipboard_writes, (std::vector<std::string>{"123456789", "parola"}));
    ASSERT_TRUE(app->copy_notice);
    EXPECT_EQ(app->copy_notice->tag, "pw");
    EXPECT_EQ(app->copy_notice->at, clock.steady_now());
}

TEST(ChatRecords, UnreadOnlyWhileClosed) {
    ChatState c;
    // The chat is closed here, so the line counts as unread. The second message arrives with the
    // chat open and is added without being counted.
    c.receive("merhaba");
    c.open = true;
    c.receive("orada mısın?");
    EXPECT_EQ(c.unread, 1u);
    ASSERT_EQ(c.lines.size(), 2u);
    EXPECT_FALSE(c.lines[1].mine);
    EXPECT_EQ(received_file("/tmp/x/rapor.pdf", {}).name, "rapor.pdf");
    // A path without a last component gives an empty name, so code that shows the name must be
    // able to handle that.
    EXPECT_EQ(received_file("/", {}).name, "");
}

}  // namespace
