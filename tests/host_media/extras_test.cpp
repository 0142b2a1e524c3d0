// The host's session message handling: first texts, monitor list, input/control/extra sorting and
// the extras table.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/extras/session_msg.hpp"
#include "core/host/session_extras.hpp"
#include "core/host/session_shared.hpp"
#include "tests/host_media/media_support.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace mediatest;
namespace ex = core::extras;
namespace ev = core::host::event;
using core::host::ChannelMsg;

// Takes what is queued now without waiting, oldest first, and removes it. A second call therefore
// gives only texts that came after the first, which is why tests drain once to clear the opening
// texts before the step they check.
std::vector<std::string> drain(core::host::TextReceiver& rx) {
    std::vector<std::string> out;
    while (auto t = rx.try_recv()) out.push_back(std::move(*t));
    return out;
}

// The span points into the string's own storage and copies nothing, so the string must live as
// long as the span is used.
std::span<const std::uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The second monitor starts at x 1920, where the first one's width ends. The highest valid index
// is 1.
const std::vector<ex::Monitor> kTwo = {{0, 0, 1920, 1080, true}, {1920, 0, 1280, 1024, false}};

// Runs the extras without a loop or a runtime: texts for the viewer land in `outbox`, events for
// the window in `events`. The opening texts are already queued when the constructor returns, so
// tests can read them at once.
struct ExtrasRig {
    Events events;
    core::capture::SharedSettings settings = core::capture::make_session_settings();
    core::host::TextReceiver outbox;
    // Optional because it can only be built in the constructor body, once the outbox pair exists.
    std::optional<core::host::SessionExtras> extras;

    explicit ExtrasRig(core::host::MonitorLister monitors, bool unattended = false) {
        auto [tx, rx] = core::host::make_session_outbox();
        outbox = std::move(rx);
        extras.emplace(core::host::start_session_extras(settings, std::move(tx), unattended,
                                                        core::host::ExtrasTransport{262'144, events.sender()},
                                                        std::move(monitors)));
    }
};

TEST(SessionExtras, SessionInfoComesFirstThenMonitors) {
    ExtrasRig rig([] { return kTwo; }, true);
    EXPECT_EQ(drain(rig.outbox),
              (std::vector<std::string>{
                  R"({"t":"info","unattended":true})",
                  R"({"t":"monitors","list":[{"x":0,"y":0,"w":1920,"h":1080,"primary":true},)"
                  R"({"x":1920,"y":0,"w":1280,"h":1024,"primary":false}],"current":0})"}));
}

TEST(SessionExtras, SelectMonitorStoresTheIndexAndAnswersWithTheLimitedOne) {
    ExtrasRig rig([] { return kTwo; });
    drain(rig.outbox);
    // Index 7 is past the end of a list of two. The setting keeps the 7 as it was asked, while the
    // answer names the last monitor there is, index 1.
    core::host::handle_extra(*rig.extras, ex::SelectMonitor{7}, rig.events.sender());
    EXPECT_EQ(rig.settings->monitor.load(), 7u);
    auto texts = drain(rig.outbox);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], R"({"t":"monitors","list":[{"x":0,"y":0,"w":1920,"h":1080,"primary":true},)"
                        R"({"x":1920,"y":0,"w":1280,"h":1024,"primary":false}],"current":1})");
}

TEST(SessionExtras, NoDisplayGivesAnEmptyListAndCurrentZero) {
    ExtrasRig rig([] { return std::vector<ex::Monitor>{}; });
    drain(rig.outbox);
    core::host::handle_extra(*rig.extras, ex::SelectMonitor{0}, rig.events.sender());
    // With no monitors there is no last index to fall back to, so `current` stays 0. Comparing the
    // whole vector also shows that exactly one answer was sent.
    EXPECT_EQ(drain(rig.outbox), std::vector<std::string>{R"({"t":"monitors","list":[],"current":0})"});
}

TEST(SessionExtras, QualityIsLimitedAndLoggedAsReceived) {
    struct Case {
        ex::Quality q;
        std::uint32_t kbps, fps;
        std::string log;
    };
    // The stored values are limited to a range: 100 kbit/s goes up to 300 and 100 fps down to 60,
    // the largest 32-bit number goes down to 20000 and 0 fps up to 5, and the last case is in
    // range and stays as it is. The log line keeps the numbers as they were received.
    const std::vector<Case> cases = {
        {{100, 100}, 300, 60, "quality set to 100 kbit/s, 100 fps"},
        {{4294967295u, 0}, 20000, 5, "quality set to 4294967295 kbit/s, 0 fps"},
        {{5000, 25}, 5000, 25, "quality set to 5000 kbit/s, 25 fps"},
    };
    for (const auto& c : cases) {
        // A new rig for each case keeps the settings and log lines of an earlier case from
        // satisfying this one.
        ExtrasRig rig([] { return kTwo; });
        core::host::handle_extra(*rig.extras, c.q, rig.events.sender());
        EXPECT_EQ(rig.settings->kbps.load(), c.kbps);
        EXPECT_EQ(rig.settings->fps.load(), c.fps);
        EXPECT_TRUE(rig.events.has_log(c.log)) << rig.events.dump();
    }
}

TEST(SessionExtras, ExtrasBecomeTheirEvents) {
    ExtrasRig rig([] { return kTwo; });
    const auto& tx = rig.events.sender();
    core::host::handle_extra(*rig.extras, ex::Chat{"merhaba"}, tx);
    core::host::handle_extra(*rig.extras, ex::FileAck{99, false, "disk full"}, tx);
    core::host::handle_extra(*rig.extras, ex::FileRequest{}, tx);
    core::host::handle_extra(*rig.extras, ex::RecordRequest{}, tx);
    core::host::handle_extra(*rig.extras, ex::RecordStop{}, tx);
    // SessionInfo, Monitors and RecordConsent are messages that give the window nothing here:
    // eight calls lead to five events.
    core::host::handle_extra(*rig.extras, ex::SessionInfo{true}, tx);
    core::host::handle_extra(*rig.extras, ex::Monitors{kTwo, 1}, tx);
    core::host::handle_extra(*rig.extras, ex::RecordConsent{true}, tx);
    const std::vector<HostEvent> want = {ev::Chat{"merhaba"}, ev::FileSent{"disk full", false}, ev::FileRequested{},
                                         ev::RecordRequested{}, ev::RecordStopped{}};
    // The comparison is exact, so an extra event, a missing one or another order fails.
    EXPECT_EQ(rig.events.all(), want) << rig.events.dump();
}

TEST(SessionExtras, IncomingFileIsReceivedAndAnswered) {
    ExtrasRig rig([] { return kTwo; });
    drain(rig.outbox);
    const auto& tx = rig.events.sender();
    core::host::handle_extra(*rig.extras, ex::FileOpen{3, "not.txt", 5}, tx);
    // The data decodes to five bytes, the size announced in FileOpen. All three messages carry id
    // 3, which ties them to one file.
    core::host::handle_extra(*rig.extras, ex::FileData{3, "aGVsbG8="}, tx);
    core::host::handle_extra(*rig.extras, ex::FileEnd{3}, tx);
    auto events = rig.events.all();
    // Stops the test here on a wrong count, because the lines below index both events.
    ASSERT_EQ(events.size(), 2u) << rig.events.dump();
    EXPECT_EQ(events[0], HostEvent(ev::FileIncoming{"not.txt", 5}));
    auto* got = std::get_if<ev::FileReceived>(&events[1]);
    ASSERT_TRUE(got);
    EXPECT_EQ(testsupport::read_text(got->path), "hello");
    EXPECT_EQ(drain(rig.outbox), std::vector<std::string>{R"({"t":"fack","id":3,"ok":true,"msg":""})"});
}

TEST(SessionExtras, UnknownFileDataLogsTheFailure) {
    ExtrasRig rig([] { return kTwo; });
    core::host::handle_extra(*rig.extras, ex::FileOpen{4, "a.bin", 2}, rig.events.sender());
    // The id is the one just opened, so the failure comes from the data: the space and the
    // exclamation mark are not base64 characters.
    core::host::handle_extra(*rig.extras, ex::FileData{4, "not base64!"}, rig.events.sender());
    // Only the start of the line is compared, which leaves the wording of the reason free.
    EXPECT_TRUE(rig.events.wait_log("file a.bin failed: ", 1s)) << rig.events.dump();
}

// The injector's hold, the key frame flag and the move counter live here and not in the parser, so
// they carry over from one `parse` call to the next.
struct ParseRig {
    Events events;
    core::input::InputInjector injector;
    core::capture::SharedFlag idr = core::capture::make_flag();
    std::uint64_t moves = 0;
    ChannelMsg parse(const std::string& text) {
        return core::host::parse_channel_msg(bytes(text), injector, idr, events.sender(), moves);
    }
};

TEST(ParseChannelMsg, SortsEachFamily) {
    ParseRig rig;
    EXPECT_EQ(rig.parse(R"({"t":"ping","ts":123456789})"), ChannelMsg(core::host::channel::Ping{123456789}));
    EXPECT_EQ(rig.parse(R"({"t":"pong","ts":1})"), ChannelMsg(core::host::channel::Nothing{}));
    EXPECT_EQ(rig.parse(R"({"t":"bye"})"), ChannelMsg(core::host::channel::Bye{}));
    EXPECT_EQ(rig.parse(R"({"t":"chat","text":"selam"})"), ChannelMsg(core::host::channel::Extra{ex::Chat{"selam"}}));
    EXPECT_EQ(rig.parse(R"({"t":"nope"})"), ChannelMsg(core::host::channel::Nothing{}));
    EXPECT_EQ(rig.parse("not json"), ChannelMsg(core::host::channel::Nothing{}));
    EXPECT_EQ(rig.parse(R"({"t":"move","x":1})"), ChannelMsg(core::host::channel::Nothing{}));  // missing y
    // Checked before and after the idr message, so that message and none of the earlier ones is
    // what sets the flag. The message itself gives Nothing, since setting the flag is its whole
    // effect.
    EXPECT_FALSE(rig.idr->load());
    EXPECT_EQ(rig.parse(R"({"t":"idr"})"), ChannelMsg(core::host::channel::Nothing{}));
    EXPECT_TRUE(rig.idr->load());
    // Parsing only sorts: the chat above came back as an Extra and was not reported as an event,
    // and the unreadable texts were not logged.
    EXPECT_TRUE(rig.events.all().empty()) << rig.events.dump();
}

TEST(ParseChannelMsg, EveryThirtiethMoveFromTheFirstIsLogged) {
    ParseRig rig;
    for (int i = 1; i <= 62; ++i) {
        // y is twice x, so swapped coordinates would show in the log lines.
        rig.parse(fmt::format(R"({{"t":"move","x":{},"y":{}}})", i, i * 2));
        if (i % 7 == 0) rig.parse(R"({"t":"btn","b":9,"down":false})");  // not a move: not counted
    }
    std::vector<std::string> logs;
    for (const auto& e : rig.events.all()) {
        if (auto* l = std::get_if<ev::Log>(&e)) logs.push_back(l->text);
    }
    // Move n is logged when n - 1 divides by 30: 1, 31 and 61 out of 62.
    EXPECT_EQ(logs, (std::vector<std::string>{"move #1 requested (1,2)", "move #31 requested (31,62)",
                                              "move #61 requested (61,122)"}));
    // Eight button messages were mixed in, at every seventh move up to 56, so a counter of all
    // messages would stand at 70.
    EXPECT_EQ(rig.moves, 62u);
}

// The recording question is the host user's alone: the viewer's request turns the input hold on
// before it goes on to the window, a repeat while it waits asks nothing more, and the user's answer
// (the RecordConsent command) turns it off again.
TEST(ParseChannelMsg, RecordRequestHoldsTheInputUntilTheUsersAnswer) {
    ParseRig rig;
    // A second handle to the injector's own hold: what parsing and the command change is seen
    // through it.
    const auto hold = rig.injector.hold;
    ASSERT_TRUE(hold);
    const std::string request = ex::encode_extra(ex::Extra{ex::RecordRequest{}});
    EXPECT_FALSE(hold->on());
    EXPECT_EQ(rig.parse(request), ChannelMsg(core::host::channel::Extra{ex::RecordRequest{}}));
    EXPECT_TRUE(hold->on());
    // The hold is already on, so the repeat is swallowed and no second question reaches the
    // window.
    EXPECT_EQ(rig.parse(request), ChannelMsg(core::host::channel::Nothing{}));
    // Other extras still go through while the question waits.
    EXPECT_EQ(rig.parse(R"({"t":"chat","text":"selam"})"), ChannelMsg(core::host::channel::Extra{ex::Chat{"selam"}}));

    // The context is never run. Only its executor is needed for the call, and the command does its
    // work before it returns.
    boost::asio::io_context io;
    auto [outbox_tx, outbox_rx] = core::host::make_session_outbox();
    auto [files_tx, files_rx] = core::host::make_file_outbox();
    core::host::FileIds ids;
    const auto outcome = core::host::handle_session_command(core::host::command::RecordConsent{false}, outbox_tx, files_tx,
                                                            ids, rig.events.sender(), io.get_executor(), *hold);
    EXPECT_EQ(outcome, core::host::CommandOutcome::Continue);
    // A refusal lifts the hold just as the end of the question requires, and the viewer is told
    // the answer as a text.
    EXPECT_FALSE(hold->on());
    EXPECT_EQ(drain(outbox_rx), std::vector<std::string>{ex::encode_extra(ex::Extra{ex::RecordConsent{false}})});
    // The next request asks again.
    EXPECT_EQ(rig.parse(request), ChannelMsg(core::host::channel::Extra{ex::RecordRequest{}}));
    EXPECT_TRUE(hold->on());
}

}  // namespace
