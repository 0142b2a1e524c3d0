// The per-session step: reconnects, the ViewerEvent table, the end messages, texture and
// thumbnail, and where the focus goes when a session leaves the list.
#include "app/session_pump.hpp"
#include "core/record/video_shared.hpp"
#include "tests/app_pump/fixture.hpp"

namespace pump_test {
namespace {

namespace ev = core::viewer::event;
namespace end = core::viewer::end;
namespace st = app::session_status;
namespace vcmd = core::viewer::command;
using core::net::DenyReason;

using SessionPump = AppFixture;

// A whole picture of one colour, as the video sink hands on the first of a session.
core::record::PictureUpdate picture(std::uint32_t w, std::uint32_t h, std::uint8_t fill = 7) {
    return core::record::whole_update(core::record::RgbaFrame{std::vector<std::uint8_t>(std::size_t{w} * h * 4, fill), w, h});
}

// What a picture changed: rectangles of one colour each.
core::record::PictureUpdate changed(std::uint32_t w, std::uint32_t h, std::vector<core::record::PixelRect> rects,
                                    std::uint8_t fill) {
    core::record::PictureUpdate u;
    u.width = w;
    u.height = h;
    for (const auto& r : rects)
        u.patches.push_back({r, std::vector<std::uint8_t>(static_cast<std::size_t>(r.area()) * 4, fill)});
    return u;
}

std::uint8_t red_at(const std::vector<std::uint8_t>& rgba, int w, int x, int y) {
    return rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 4];
}

std::vector<vcmd::SetQuality> qualities(const std::vector<core::viewer::ViewerCommand>& commands) {
    std::vector<vcmd::SetQuality> out;
    for (const auto& c : commands) {
        if (const auto* q = std::get_if<vcmd::SetQuality>(&c)) out.push_back(*q);
    }
    return out;
}

TEST_F(SessionPump, FiveReconnectsThenRemovalWithTheFailure) {
    open("123456789");
    viewer(0, ev::HostInfo{true});
    viewer(0, ev::Connected{});
    logic();
    const auto connected_at = app->sessions.at(0).connected_at;
    ASSERT_TRUE(connected_at);

    for (std::uint32_t attempt = 1; attempt <= 5; ++attempt) {
        SCOPED_TRACE(attempt);
        viewer(viewer_tasks.size() - 1, ev::Ended{end::Failed{"kopma"}});
        logic();
        ASSERT_EQ(app->sessions.size(), 1u);
        auto& entry = app->sessions[0];
        EXPECT_EQ(entry.status, app::SessionStatus(st::Reconnecting{attempt}));
        EXPECT_EQ(entry.reconnect_at, app->now() + 3s);
        // Asked again before the pause is over: nothing starts, a repaint is booked.
        harness.gui().repaint_delays.clear();
        clock.advance(2900ms);
        logic();
        EXPECT_EQ(viewer_tasks.size(), attempt);
        EXPECT_EQ(harness.gui().repaint_delays, std::vector<std::chrono::nanoseconds>{250ms});
        clock.advance(100ms);
        logic();
        ASSERT_EQ(viewer_tasks.size(), attempt + 1);
        EXPECT_FALSE(app->sessions[0].reconnect_at);
        // The old task's command channel went with its handle.
        (void)sent_viewer_commands(attempt - 1);
        EXPECT_TRUE(viewer_tasks[attempt - 1].commands.closed());
        EXPECT_EQ(viewer_tasks.back().config.target_id, "123456789");
        EXPECT_EQ(viewer_tasks.back().config.password, "parola");
        viewer(viewer_tasks.size() - 1, ev::Connecting{});
        logic();
        EXPECT_EQ(app->sessions[0].status, app::SessionStatus(st::Reconnecting{attempt}));
    }
    viewer(viewer_tasks.size() - 1, ev::Ended{end::Failed{"kopma"}});
    logic();
    EXPECT_TRUE(app->sessions.empty());
    EXPECT_EQ(app->connect_error, "Bağlantı kurulamadı: kopma");
    ASSERT_EQ(app->history.size(), 1u);
    EXPECT_EQ(app->history[0].start, static_cast<std::int64_t>(connected_at->unix_secs));
}

TEST_F(SessionPump, HostInfoStartsTheCountAgain) {
    open("123456789");
    viewer(0, ev::HostInfo{true});
    logic();
    for (int i = 0; i < 3; ++i) {
        viewer(viewer_tasks.size() - 1, ev::Ended{end::Denied{DenyReason::Busy}});
        logic();
        clock.advance(3s);
        logic();
    }
    EXPECT_EQ(app->sessions.at(0).restarts, 3u);
    viewer(viewer_tasks.size() - 1, ev::HostInfo{true});
    logic();
    EXPECT_EQ(app->sessions.at(0).restarts, 0u);
}

// A host whose stream kills every decoder: each new session says HostInfo first, which starts
// the count in a row again, but not the count of failures of the video path. After five
// reconnects the tab ends with the failure; the count shown is that count, (1/5) to (5/5).
TEST_F(SessionPump, AStreamThatKillsEveryDecoderEndsTheTabAfterFiveReconnects) {
    open("123456789");
    for (std::uint32_t attempt = 1; attempt <= 5; ++attempt) {
        SCOPED_TRACE(attempt);
        viewer(viewer_tasks.size() - 1, ev::HostInfo{true});
        viewer(viewer_tasks.size() - 1, ev::Connected{});
        viewer(viewer_tasks.size() - 1, ev::Ended{end::Failed{core::record::kDecoderStopped}});
        logic();
        ASSERT_EQ(app->sessions.size(), 1u);
        EXPECT_EQ(app->sessions[0].status, app::SessionStatus(st::Reconnecting{attempt}));
        clock.advance(3s);
        logic();
        ASSERT_EQ(viewer_tasks.size(), attempt + 1);
    }
    viewer(viewer_tasks.size() - 1, ev::HostInfo{true});
    viewer(viewer_tasks.size() - 1, ev::Ended{end::Failed{core::record::kDecoderStopped}});
    logic();
    EXPECT_TRUE(app->sessions.empty());
    EXPECT_EQ(app->connect_error, "Bağlantı kurulamadı: video decoder stopped");
    EXPECT_EQ(viewer_tasks.size(), 6u);
}

// What the host may still push into a tab (1,000 files, 32 GiB) holds for the tab's life: each
// automatic reconnect counts against the allowance the first connection began, and another tab
// has one of its own.
TEST_F(SessionPump, TheFileAllowanceHoldsForTheTabsLife) {
    open("123456789");
    open("987654321");
    ASSERT_EQ(viewer_tasks.size(), 2u);
    const auto allowance = viewer_tasks[0].config.file_quota;
    ASSERT_TRUE(allowance);
    ASSERT_TRUE(viewer_tasks[1].config.file_quota);
    EXPECT_NE(viewer_tasks[1].config.file_quota, allowance);
    allowance->files = 999;
    allowance->bytes = 7;

    viewer(0, ev::HostInfo{true});
    std::size_t current = 0;  // the first tab's running task
    for (std::size_t i = 0; i < 3; ++i) {
        viewer(current, ev::Ended{end::Failed{"kopma"}});
        logic();
        clock.advance(3s);
        logic();
        ASSERT_EQ(viewer_tasks.size(), 3u + i);
        current = viewer_tasks.size() - 1;
        EXPECT_EQ(viewer_tasks.back().config.target_id, "123456789");
        EXPECT_EQ(viewer_tasks.back().config.file_quota, allowance);
    }
    EXPECT_EQ(allowance->files, 999u);
    EXPECT_EQ(allowance->bytes, 7u);
}

// Decoder failures with busy refusals between them: each reconnect shows the count that ends the
// tab for an end of its kind, so the tab never ends on a count it did not show.
TEST_F(SessionPump, TheCountShownIsTheCountThatEndsTheTab) {
    const end::Failed stopped{core::record::kDecoderStopped};
    const end::Denied busy{DenyReason::Busy};
    const struct {
        std::optional<core::viewer::ViewerEnd> end;  // none: the new session's HostInfo
        std::uint32_t shown;
    } steps[] = {
        {std::nullopt, 0}, {stopped, 1}, {busy, 2}, {std::nullopt, 0}, {stopped, 2}, {busy, 2}, {busy, 3},
        {std::nullopt, 0}, {stopped, 3},  {std::nullopt, 0}, {stopped, 4}, {std::nullopt, 0}, {stopped, 5},
    };
    open("123456789");
    std::size_t n = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(++n);
        if (!step.end) {
            viewer(viewer_tasks.size() - 1, ev::HostInfo{true});
            logic();
            continue;
        }
        viewer(viewer_tasks.size() - 1, ev::Ended{*step.end});
        logic();
        ASSERT_EQ(app->sessions.size(), 1u);
        EXPECT_EQ(app->sessions[0].status, app::SessionStatus(st::Reconnecting{step.shown}));
        clock.advance(3s);
        logic();
    }
    viewer(viewer_tasks.size() - 1, ev::HostInfo{true});
    viewer(viewer_tasks.size() - 1, ev::Ended{stopped});
    logic();
    EXPECT_TRUE(app->sessions.empty()) << "the sixth failure of the video path ends the tab after (5/5)";
}

// The new host session never saw the old one's request to record: the menu does not wait for
// an answer that cannot come.
TEST_F(SessionPump, AReconnectClearsAPendingRecordRequest) {
    open("123456789");
    viewer(0, ev::HostInfo{true});
    viewer(0, ev::Connected{});
    viewer(0, ev::RecordPending{});
    logic();
    ASSERT_TRUE(app->sessions.at(0).record_pending);
    viewer(0, ev::Ended{end::Failed{"kopma"}});
    logic();
    ASSERT_EQ(app->sessions.size(), 1u);
    EXPECT_FALSE(app->sessions[0].record_pending);
    clock.advance(3s);
    logic();
    ASSERT_EQ(viewer_tasks.size(), 2u);
    EXPECT_FALSE(app->sessions[0].record_pending);
}

TEST_F(SessionPump, EndsThatNeverReconnect) {
    struct Case {
        const char* name;
        bool unattended;
        core::viewer::ViewerEnd end;
        std::optional<std::string> message;
    };
    const std::vector<Case> cases = {
        {"wrong password", true, end::Denied{DenyReason::WrongPassword}, "Parola yanlış."},
        {"attended host", false, end::Failed{"kopma"}, "Bağlantı kurulamadı: kopma"},
        {"busy, attended", false, end::Denied{DenyReason::Busy}, "Cihaz şu anda başka bir bağlantıda."},
        {"offline", true, end::ServerError{core::net::ServerErrorCode::TargetOffline},
         "Cihaz çevrimdışı ya da kimlik hatalı."},
        {"other server code", true, end::ServerError{core::net::ServerErrorCode::Replaced}, "Sunucu hatası: Replaced"},
        // Ended on this side: the entry goes quietly and the earlier message stays.
        {"ended here", true, end::EndedHere{}, "önceki"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_app({});
        app->connect_error = "önceki";
        open("123456789");
        viewer(0, ev::HostInfo{c.unattended});
        viewer(0, ev::Connected{});
        viewer(0, ev::Ended{c.end});
        logic();
        EXPECT_TRUE(app->sessions.empty());
        EXPECT_EQ(app->connect_error, c.message);
        EXPECT_EQ(app->history.size(), 1u);
        EXPECT_EQ(viewer_tasks.size(), 1u);
    }
}

// Why a session ended goes to the log, and whether it ended before it started: an end that shows
// the same message may come from either side and at any step.
TEST_F(SessionPump, WhyASessionEndedIsLogged) {
    open("123456789");
    viewer(0, ev::AwaitingApproval{});
    viewer(0, ev::Ended{end::Denied{DenyReason::UserEnded}});
    logic();
    open("222222222");
    viewer(1, ev::Connected{});
    viewer(1, ev::Ended{end::Failed{"connection lost"}});
    logic();
    open("333333333");
    viewer(2, ev::Ended{end::ServerError{core::net::ServerErrorCode::TargetOffline}});
    logic();
    open("444444444");
    viewer(3, ev::Connected{});
    viewer(3, ev::Ended{end::EndedHere{}});
    logic();
    const std::string log = testsupport::read_text(config_dir() / "tavrune.log");
    EXPECT_NE(log.find("[viewer] session to 123456789 ended before it started: denied user_ended\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[viewer] session to 222222222 ended: failed: connection lost\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[viewer] session to 333333333 ended before it started: server error target_offline\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[viewer] session to 444444444 ended: ended here\n"), std::string::npos) << log;
}

TEST_F(SessionPump, SessionThatNeverConnectedLeavesNoRecord) {
    open("123456789");
    viewer(0, ev::Ended{end::Denied{DenyReason::Denied}});
    logic();
    EXPECT_TRUE(app->sessions.empty());
    EXPECT_TRUE(app->history.empty());
    EXPECT_EQ(app->connect_error, "Karşı taraf bağlantıyı reddetti.");
}

TEST_F(SessionPump, FocusFollowsTheList) {
    open("111111111");
    open("222222222");
    open("333333333");
    ASSERT_EQ(app->focused_session, 2u);
    viewer(0, ev::Ended{end::Failed{"x"}});
    logic();
    EXPECT_EQ(app->focused_session, 1u);
    EXPECT_EQ(app->sessions.at(1).target_id, "333333333");
    // Two ends in one frame, the focused one among them.
    viewer(1, ev::Ended{end::Failed{"x"}});
    viewer(2, ev::Ended{end::Failed{"x"}});
    logic();
    EXPECT_TRUE(app->sessions.empty());
    EXPECT_FALSE(app->focused_session);
}

TEST_F(SessionPump, RemovingAnEntryBehindTheFocusKeepsIt) {
    open("111111111");
    open("222222222");
    harness.frame([&](app::toolkit::Gui&) { app::apply_quality_presets(*app, true, 0); });
    viewer(1, ev::Ended{end::Failed{"x"}});
    logic();
    EXPECT_EQ(app->focused_session, 0u);
}

TEST_F(SessionPump, EveryConnectedResendsTheQuality) {
    open("123456789");
    (void)sent_viewer_commands(0);
    viewer(0, ev::HostInfo{true});
    viewer(0, ev::Connected{});
    logic();
    auto sent = qualities(sent_viewer_commands(0));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kbps, 2000u);
    EXPECT_EQ(sent[0].fps, 30u);

    viewer(0, ev::Ended{end::Failed{"x"}});
    logic();
    clock.advance(3s);
    logic();
    ASSERT_EQ(viewer_tasks.size(), 2u);
    viewer(1, ev::Connected{});
    logic();
    sent = qualities(sent_viewer_commands(1));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].fps, 30u);
}

TEST_F(SessionPump, ConnectedKeepsTheFirstTimeAndTheRecentList) {
    app->settings.recent = {"123456789", "1", "2", "123456789", "3", "4"};
    open("123456789");
    viewer(0, ev::Connected{});
    logic();
    const auto first = app->sessions[0].connected_at;
    EXPECT_EQ(app->settings.recent, (std::vector<std::string>{"123456789", "1", "2", "3", "4"}));
    const auto saved = app::Settings::load(config_dir() / "config.json");
    EXPECT_EQ(saved.recent, app->settings.recent);
    clock.advance(10s);
    viewer(0, ev::Connected{});
    logic();
    EXPECT_EQ(app->sessions[0].connected_at->unix_secs, first->unix_secs);
    EXPECT_EQ(app->sessions[0].connected_at->at, first->at);
}

TEST_F(SessionPump, OneTextureUpdatedInPlaceAndFreedOnReconnect) {
    auto& fake = harness.gui();
    open("123456789");
    viewer(0, ev::HostInfo{true});
    viewer_tasks[0].frame->put(picture(4, 2, 1));
    logic();
    auto& entry = app->sessions[0];
    ASSERT_TRUE(entry.texture);
    EXPECT_EQ(entry.texture->name(), "remote-123456789");
    EXPECT_EQ(entry.remote_size, (app::RemoteSize{4, 2}));
    const auto handle = entry.texture->handle();
    EXPECT_EQ(fake.textures.at(handle).filter, app::toolkit::TextureFilter::Linear);

    viewer_tasks[0].frame->put(picture(4, 2, 2));
    logic();
    EXPECT_EQ(app->sessions[0].texture->handle(), handle);
    EXPECT_EQ(fake.textures.at(handle).updates, 1);
    EXPECT_EQ(fake.textures.at(handle).rgba[0], 2);
    logic();  // an empty slot changes nothing
    EXPECT_EQ(fake.textures.at(handle).updates, 1);

    viewer_tasks[0].frame->put(picture(8, 6, 3));
    logic();
    EXPECT_EQ(app->sessions[0].remote_size, (app::RemoteSize{8, 6}));
    EXPECT_EQ(fake.textures.at(handle).width, 8);
    EXPECT_EQ(fake.textures.size(), 1u);

    viewer(0, ev::Ended{end::Failed{"x"}});
    logic();
    EXPECT_FALSE(app->sessions[0].texture);
    EXPECT_TRUE(fake.textures.at(handle).freed);
    EXPECT_FALSE(app->sessions[0].stats);

    clock.advance(3s);
    logic();
    viewer_tasks[1].frame->put(picture(4, 2));
    logic();
    ASSERT_TRUE(app->sessions[0].texture);
    EXPECT_NE(app->sessions[0].texture->handle(), handle);
    const auto second = app->sessions[0].texture->handle();
    viewer(1, ev::Ended{end::Denied{DenyReason::UserEnded}});
    logic();
    EXPECT_TRUE(app->sessions.empty());
    EXPECT_TRUE(fake.textures.at(second).freed);
}

TEST_F(SessionPump, ThumbnailEveryThreeSecondsSavedAtTheEnd) {
    open("123456789");
    viewer_tasks[0].frame->put(picture(1920, 1080));
    logic();
    ASSERT_TRUE(app->sessions[0].thumbnail);
    EXPECT_EQ(app->sessions[0].thumbnail->width, 320u);
    EXPECT_EQ(app->sessions[0].thumbnail->height, 180u);
    viewer_tasks[0].frame->put(picture(100, 50));
    clock.advance(3s);
    logic();
    EXPECT_EQ(app->sessions[0].thumbnail->width, 320u);  // not more than 3 s yet
    viewer_tasks[0].frame->put(picture(100, 50));
    clock.advance(1ms);
    logic();
    EXPECT_EQ(app->sessions[0].thumbnail->width, 100u);

    app->thumb_cache["123456789"] = std::nullopt;
    viewer(0, ev::Ended{end::Denied{DenyReason::UserEnded}});
    logic();
    EXPECT_TRUE(std::filesystem::exists(config_dir() / "thumbs" / "123456789.png"));
    EXPECT_FALSE(app->thumb_cache.contains("123456789"));
}

// Two tabs: only the one in front uploads its pictures; the one behind keeps its newest picture
// (and its thumbnail every 3 s) and shows it when it comes to the front.
TEST_F(SessionPump, OnlyTheTabInFrontUploadsItsPicture) {
    auto& fake = harness.gui();
    open("111111111");
    open("222222222");  // in front
    ASSERT_EQ(app->focused_session, 1u);
    viewer_tasks[0].frame->put(picture(1920, 1080, 1));
    viewer_tasks[1].frame->put(picture(4, 2, 2));
    logic();
    EXPECT_FALSE(app->sessions[0].texture);
    ASSERT_TRUE(app->sessions[1].texture);
    EXPECT_EQ(fake.textures.size(), 1u);
    ASSERT_TRUE(app->sessions[0].thumbnail);  // the thumbnail rule runs behind too
    EXPECT_EQ(app->sessions[0].thumbnail->width, 320u);
    EXPECT_TRUE(viewer_tasks[0].frame->empty());

    viewer_tasks[0].frame->put(picture(8, 6, 3));
    viewer_tasks[1].frame->put(picture(4, 2, 4));
    logic();
    EXPECT_FALSE(app->sessions[0].texture);
    const auto front = app->sessions[1].texture->handle();
    EXPECT_EQ(fake.textures.at(front).updates, 1);
    EXPECT_EQ(app->sessions[0].thumbnail->width, 320u);  // not 3 s yet

    harness.frame([&](app::toolkit::Gui&) { app::apply_quality_presets(*app, true, 0); });
    logic();  // nothing new in the slot: the picture kept behind is shown
    ASSERT_TRUE(app->sessions[0].texture);
    const auto& shown = fake.textures.at(app->sessions[0].texture->handle());
    EXPECT_EQ(shown.width, 8);
    EXPECT_EQ(shown.rgba[0], 3);
    EXPECT_EQ(app->sessions[0].remote_size, (app::RemoteSize{8, 6}));
    viewer_tasks[1].frame->put(picture(4, 2, 5));
    logic();
    EXPECT_EQ(fake.textures.at(front).updates, 1);  // behind now
    EXPECT_EQ(fake.textures.at(front).rgba[0], 4);

    harness.frame([&](app::toolkit::Gui&) { app::apply_quality_presets(*app, false, 0); });
    viewer_tasks[0].frame->put(picture(8, 6, 6));
    logic();  // the home page: no tab in front uploads
    EXPECT_EQ(fake.textures.at(app->sessions[0].texture->handle()).rgba[0], 3);
}

// The tab in front uploads only the parts its pictures changed; a picture that changed nothing
// uploads nothing and needs no frame, but still counts for the thumbnail; a tab behind piles its
// changes up and uploads them together when it comes to the front.
TEST_F(SessionPump, OnlyWhatChangedIsUploadedAndAnUnchangedPictureNeedsNoFrame) {
    using core::record::PixelRect;
    auto& fake = harness.gui();
    open("111111111");
    open("222222222");  // in front
    viewer_tasks[1].frame->put(picture(64, 32, 1));
    logic();
    const auto front = app->sessions[1].texture->handle();

    int frames = fake.frames_needed;
    viewer_tasks[1].frame->put(changed(64, 32, {PixelRect{32, 0, 32, 32}}, 9));
    logic();
    EXPECT_GT(fake.frames_needed, frames);
    EXPECT_EQ(fake.textures.at(front).updates, 1);
    EXPECT_EQ(fake.textures.at(front).parts, (std::vector<app::toolkit::TexelRect>{{32, 0, 32, 32}}));
    EXPECT_EQ(red_at(fake.textures.at(front).rgba, 64, 40, 5), 9);
    EXPECT_EQ(red_at(fake.textures.at(front).rgba, 64, 0, 0), 1);

    frames = fake.frames_needed;
    const auto thumb_at = app->sessions[1].thumbnail_at;
    viewer_tasks[1].frame->put(changed(64, 32, {}, 0));
    logic();
    EXPECT_EQ(fake.frames_needed, frames);
    EXPECT_EQ(fake.textures.at(front).updates, 1);
    EXPECT_EQ(app->sessions[1].thumbnail_at, thumb_at);
    clock.advance(3s + 1ms);
    viewer_tasks[1].frame->put(changed(64, 32, {}, 0));
    logic();
    EXPECT_EQ(fake.frames_needed, frames);
    EXPECT_EQ(app->sessions[1].thumbnail_at, app->now());  // counted: the thumbnail is taken again

    viewer_tasks[0].frame->put(picture(64, 32, 2));
    logic();
    harness.frame([&](app::toolkit::Gui&) { app::apply_quality_presets(*app, true, 0); });
    logic();
    const auto behind = app->sessions[0].texture->handle();
    harness.frame([&](app::toolkit::Gui&) { app::apply_quality_presets(*app, true, 1); });
    viewer_tasks[0].frame->put(changed(64, 32, {PixelRect{0, 0, 32, 32}}, 5));
    logic();
    viewer_tasks[0].frame->put(changed(64, 32, {PixelRect{0, 0, 32, 32}}, 6));
    viewer_tasks[0].frame->put(changed(64, 32, {PixelRect{32, 0, 32, 32}}, 7));
    logic();
    EXPECT_EQ(fake.textures.at(behind).updates, 0);
    harness.frame([&](app::toolkit::Gui&) { app::apply_quality_presets(*app, true, 0); });
    logic();
    EXPECT_EQ(fake.textures.at(behind).updates, 1);
    EXPECT_EQ(fake.textures.at(behind).parts.size(), 2u);
    EXPECT_EQ(red_at(fake.textures.at(behind).rgba, 64, 3, 3), 6);
    EXPECT_EQ(red_at(fake.textures.at(behind).rgba, 64, 40, 3), 7);
}

// A frame only for what changes the window: the picture of the tab in front, statistics whose
// shown text or dot changes, every other event; not a FrameReady of a tab behind nor a log line.
TEST_F(SessionPump, FramesOnlyForWhatChangesTheWindow) {
    auto& fake = harness.gui();
    open("111111111");
    open("222222222");  // in front
    auto needs = [&](std::size_t task, std::vector<core::viewer::ViewerEvent> events, bool picture_too = false) {
        for (auto& e : events) viewer(task, std::move(e));
        if (picture_too) viewer_tasks[task].frame->put(picture(4, 2));
        const int before = fake.frames_needed;
        logic();
        return fake.frames_needed > before;
    };
    EXPECT_TRUE(needs(1, {ev::FrameReady{}}, true));
    EXPECT_FALSE(needs(0, {ev::FrameReady{}}, true));
    EXPECT_FALSE(needs(1, {ev::FrameReady{}}));  // nothing in the slot
    EXPECT_FALSE(needs(1, {ev::Log{"x"}}));
    EXPECT_TRUE(needs(1, {ev::Stats{30, 2000, 1920, 1080, 35.2}}));
    EXPECT_FALSE(needs(1, {ev::Stats{30, 2000, 1920, 1080, 35.2}}));
    EXPECT_FALSE(needs(1, {ev::Stats{30, 2000, 1920, 1080, 34.8}}));  // still "35 ms"
    EXPECT_TRUE(needs(1, {ev::Stats{30, 2000, 1920, 1080, 36.0}}));
    EXPECT_TRUE(needs(1, {ev::Stats{30, 2100, 1920, 1080, 36.0}}));   // the hover text
    EXPECT_TRUE(needs(0, {ev::Stats{5, 900, 1920, 1080, 50}}));       // its first: the tab's dot
    EXPECT_FALSE(needs(0, {ev::Stats{5, 950, 1920, 1080, 70}}));      // behind: only the dot shows
    EXPECT_TRUE(needs(0, {ev::Stats{0, 0, 1920, 1080, 70}}));
    EXPECT_TRUE(needs(0, {ev::Chat{"selam"}}));
    EXPECT_TRUE(needs(1, {ev::Connected{}}));
}

TEST_F(SessionPump, FullScreenIsLeftWhenTheSessionEnds) {
    open("123456789");
    app->sessions[0].fullscreen = true;
    viewer(0, ev::Ended{end::Denied{DenyReason::UserEnded}});
    logic();
    EXPECT_EQ(harness.gui().commands, std::vector<app::toolkit::WindowCommand>{app::toolkit::WindowCommand::FullScreenOff});
}

TEST_F(SessionPump, ViewerEventTable) {
    open("123456789");
    auto& entry = app->sessions[0];
    std::optional<core::viewer::ViewerEnd> ended;
    auto apply = [&](core::viewer::ViewerEvent e) { app::session::apply_viewer_event(*app, 0, std::move(e), ended); };

    apply(ev::AwaitingApproval{});
    EXPECT_EQ(entry.status, app::SessionStatus(st::AwaitingApproval{}));
    apply(ev::Connecting{});
    EXPECT_EQ(entry.status, app::SessionStatus(st::Connecting{}));
    apply(ev::Stats{24, 1800, 1920, 1080, 12.5});
    EXPECT_EQ(entry.stats, (app::SessionStats{24, 1800, 12.5}));
    apply(ev::Chat{"selam"});
    EXPECT_EQ(entry.chat.unread, 1u);
    apply(ev::Monitors{3, 2});
    EXPECT_EQ(entry.monitor_count, 3u);
    EXPECT_EQ(entry.monitor, 2u);

    apply(ev::RecordPending{});
    EXPECT_TRUE(entry.record_pending);
    EXPECT_EQ(entry.notice->text, "Kayıt için karşı taraftan izin istendi.");
    EXPECT_EQ(entry.notice->at, app->now());
    apply(ev::RecordStarted{"/v/kayit.mp4"});
    EXPECT_FALSE(entry.record_pending);
    EXPECT_EQ(entry.recording_since, app->now());
    EXPECT_EQ(entry.notice->text, "Kayıt başladı.");
    apply(ev::RecordFinished{std::filesystem::path("/v/kayit.mp4"), true});
    EXPECT_FALSE(entry.recording_since);
    EXPECT_EQ(entry.recordings_dir, std::filesystem::path("/v"));
    EXPECT_EQ(entry.notice->text, "Karşı taraf kaydı durdurdu. Kayıt: /v/kayit.mp4");
    apply(ev::RecordFinished{std::filesystem::path("kayit.mp4"), false});
    EXPECT_FALSE(entry.recordings_dir);
    EXPECT_EQ(entry.notice->text, "Kayıt kaydedildi: kayit.mp4");
    apply(ev::RecordFinished{std::unexpected(std::string("disk dolu")), false});
    EXPECT_EQ(entry.notice->text, "Kayıt alınamadı: disk dolu");
    apply(ev::RecordDenied{});
    EXPECT_EQ(entry.notice->text, "Karşı taraf kayda izin vermedi.");

    apply(ev::FileIncoming{"a.txt", 10});
    apply(ev::FileIncoming{"b.txt", 20});
    ASSERT_EQ(entry.transfers.size(), 2u);
    EXPECT_EQ(entry.transfers[0].id, 1'000'000u);
    EXPECT_EQ(entry.transfers[1].id, 1'000'001u);
    EXPECT_TRUE(entry.transfers[1].incoming);
    apply(ev::FileReceived{"/dl/a.txt"});
    EXPECT_TRUE(std::holds_alternative<app::transfer_state::Done>(entry.transfers[0].state));
    EXPECT_TRUE(std::holds_alternative<app::transfer_state::InProgress>(entry.transfers[1].state));
    EXPECT_EQ(entry.downloads_dir, std::filesystem::path("/dl"));

    apply(ev::FileProgress{"c.bin", 5, 50, 7});
    apply(ev::FileProgress{"c.bin", 25, 50, 7});
    ASSERT_EQ(entry.transfers.size(), 3u);
    EXPECT_EQ(entry.transfers[2].sent, 25u);
    EXPECT_FALSE(entry.transfers[2].incoming);
    apply(ev::FileDone{"okunamadı", 7, false});
    EXPECT_EQ(entry.transfers[2].state, app::TransferState(app::transfer_state::Failed{"okunamadı"}));
    EXPECT_EQ(entry.transfers[2].finished_at, app->now());
    apply(ev::FileDone{"", 9, true});
    ASSERT_EQ(entry.transfers.size(), 4u);
    EXPECT_EQ(entry.transfers[3].name, "Dosya gönder");
    EXPECT_TRUE(std::holds_alternative<app::transfer_state::Done>(entry.transfers[3].state));

    // The rest of a burst of files from the host: one finished row for all of them.
    apply(ev::FileBurst{9'996, 0, "/dl/burst"});
    apply(ev::FileBurst{10, 3, "/dl/burst"});
    ASSERT_EQ(entry.transfers.size(), 6u);
    EXPECT_EQ(entry.transfers[4].name, "+9996 dosya daha");
    EXPECT_EQ(entry.transfers[5].name, "+10 dosya daha, 3 dosya alınamadı");
    EXPECT_TRUE(entry.transfers[4].incoming);
    EXPECT_TRUE(std::holds_alternative<app::transfer_state::Done>(entry.transfers[4].state));
    EXPECT_EQ(entry.transfers[4].finished_at, app->now());
    EXPECT_EQ(entry.downloads_dir, std::filesystem::path("/dl/burst"));

    // A burst with failures shows them as failed; the folder is offered only for what was saved.
    EXPECT_EQ(entry.transfers[5].state, app::TransferState(app::transfer_state::Failed{"Bir kısmı alınamadı"}));
    entry.downloads_dir.reset();
    apply(ev::FileBurst{0, 7, "/dl/empty"});
    EXPECT_EQ(entry.transfers.back().name, "+0 dosya daha, 7 dosya alınamadı");
    EXPECT_EQ(entry.transfers.back().state, app::TransferState(app::transfer_state::Failed{"Alınamadı"}));
    EXPECT_FALSE(entry.downloads_dir);
    apply(ev::FileBurst{2, 1, "/dl/some"});
    EXPECT_EQ(entry.downloads_dir, std::filesystem::path("/dl/some"));
    // The host reached the session's allowance: one failed row.
    apply(ev::FileLimit{1000, 1 << 20});
    EXPECT_EQ(entry.transfers.back().name, "Dosya sınırına ulaşıldı");
    EXPECT_EQ(entry.transfers.back().state,
              app::TransferState(app::transfer_state::Failed{"Bu oturumda başka dosya alınmaz"}));
    EXPECT_TRUE(entry.transfers.back().incoming);
    EXPECT_EQ(entry.downloads_dir, std::filesystem::path("/dl/some"));

    apply(ev::Ended{end::Failed{"bir"}});
    apply(ev::Ended{end::Failed{"iki"}});
    EXPECT_EQ(ended, core::viewer::ViewerEnd(end::Failed{"iki"}));
}

}  // namespace
}  // namespace pump_test
