// Commands, extras, recordings, frame delivery, statistics and end texts.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "core/viewer/viewer_context.hpp"
#include "core/viewer/viewer_wait.hpp"
#include "tests/record/encoder/h264_test_encoder.hpp"
#include "tests/viewer/viewer_harness.hpp"

namespace {

using namespace viewertest;
namespace ev = core::viewer::event;
namespace cmd = core::viewer::command;
namespace ex = core::extras;
using core::viewer::ViewerContext;

// What the tests share: events sent through log.sender() pile up until drain() takes them, and
// video holds the recording state and counters. The io context is run only by the test that sends
// a file; the other tests call the handlers directly.
struct ContextFixture : ::testing::Test {
    ViewerEnv env;
    boost::asio::io_context io;
    EventLog log;
    core::record::VideoShared video;
    // The clock stands still, so recording names can be predicted, and two recordings for one
    // target get the same name.
    base::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};

    ViewerContext make(const std::string& target = "123456789") {
        core::viewer::ViewerContextOptions o;
        o.clipboard = false;
        // The clock is handed over by pointer and has to outlive the context. As a member of the
        // fixture it does, because the contexts are locals of the tests.
        o.clock = &clock;
        return core::viewer::new_viewer_context(target, io.get_executor(), 262'144, log.sender(), o);
    }
    // Empties the queue of texts for the host, so each call shows only what was queued since the
    // call before.
    static std::vector<std::string> queued(ViewerContext& ctx) {
        std::vector<std::string> out;
        while (auto t = ctx.extras_rx.try_recv()) out.push_back(*t);
        return out;
    }
};

TEST_F(ContextFixture, CommandsQueueTheirExtrasAndHandTheOthersBack) {
    auto ctx = make();
    struct Case {
        ViewerCommand command;
        std::vector<std::string> texts;
        bool handed_back;
    };
    // A command that turns into a text for the host is used up; the others come back so that the
    // caller can act on them. The quality numbers are passed on as given: neither 90000 kbps nor 0
    // fps is adjusted here.
    const std::vector<Case> cases = {
        {cmd::SendChat{"merhaba"}, {R"({"t":"chat","text":"merhaba"})"}, false},
        {cmd::RequestFile{}, {R"({"t":"freq"})"}, false},
        {cmd::SetQuality{90000, 0}, {R"({"t":"quality","kbps":90000,"fps":0})"}, false},
        {cmd::SelectMonitor{2}, {R"({"t":"monitor","index":2})"}, false},
        {cmd::SetRecording{true}, {R"({"t":"rreq"})"}, false},
        {cmd::SetRecording{false}, {R"({"t":"rstop"})"}, false},
        {cmd::Input{ex::Key{65, true}}, {}, true},
        {cmd::Disconnect{}, {}, true},
        {cmd::RequestKeyFrame{}, {}, true},
    };
    for (const auto& c : cases) {
        // An empty result means that the command was handled; otherwise it holds the command
        // itself.
        auto back = core::viewer::handle_viewer_command(ctx, c.command, log.sender(), video);
        EXPECT_EQ(back.has_value(), c.handed_back) << c.command.index();
        if (back) {
            EXPECT_EQ(back->index(), c.command.index());
        }
        // The cases share one context, so a text left over from one case would show up in the
        // next.
        EXPECT_EQ(queued(ctx), c.texts) << c.command.index();
    }
    // SetRecording(true) asks the GUI to wait; SetRecording(false) without a recording reports nothing.
    auto events = log.drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ev::RecordPending>(events[0]));
}

TEST_F(ContextFixture, HostExtrasBecomeEvents) {
    auto ctx = make();
    core::viewer::handle_viewer_extra(ctx, ex::Chat{"selam"}, log.sender(), video);
    core::viewer::handle_viewer_extra(ctx, ex::SessionInfo{true}, log.sender(), video);
    // The event carries only the number of screens and the index of the current one, here 2 and 1,
    // not their sizes.
    core::viewer::handle_viewer_extra(ctx, ex::Monitors{{ex::Monitor{0, 0, 1920, 1080, true}, ex::Monitor{1920, 0, 1280, 1024, false}}, 1},
                                      log.sender(), video);
    // Set directly instead of through a command, so that no request text is queued and no
    // RecordPending event is added. Without the flag the refusal below would be dropped.
    video.record_requested.store(true);  // the user asked to record
    core::viewer::handle_viewer_extra(ctx, ex::RecordConsent{false}, log.sender(), video);
    // An acknowledgement for an id that was never sent still reaches the GUI.
    core::viewer::handle_viewer_extra(ctx, ex::FileAck{77, false, "disk full"}, log.sender(), video);
    // Only the viewer sends these.
    core::viewer::handle_viewer_extra(ctx, ex::Quality{1, 1}, log.sender(), video);
    core::viewer::handle_viewer_extra(ctx, ex::RecordRequest{}, log.sender(), video);

    auto events = log.drain();
    // Seven extras went in and five events come out; the last two, which only a viewer sends,
    // leave no trace.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(std::get<ev::Chat>(events[0]).text, "selam");
    EXPECT_TRUE(std::get<ev::HostInfo>(events[1]).unattended);
    EXPECT_EQ(std::get<ev::Monitors>(events[2]).count, 2u);
    EXPECT_EQ(std::get<ev::Monitors>(events[2]).current, 1u);
    EXPECT_TRUE(std::holds_alternative<ev::RecordDenied>(events[3]));
    const auto& done = std::get<ev::FileDone>(events[4]);
    EXPECT_EQ(done.id, 77u);
    EXPECT_EQ(done.msg, "disk full");
    EXPECT_FALSE(done.ok);
    // None of these extras is answered, so nothing goes back to the host.
    EXPECT_TRUE(queued(ctx).empty());
}

// The screens a host announces bound nothing: its screen changes size later without a word (the
// picture follows at once), and a host that announces a huge one still gets no picture beyond
// what a host sends.
TEST_F(ContextFixture, AnnouncedScreensNeitherHoldBackNorRaiseThePictures) {
    auto ctx = make();
    // A counter block of its own instead of the fixture's: the sink shares its ownership, and the
    // decoded count starts at zero.
    auto shared = std::make_shared<core::record::VideoShared>();
    auto sizes = std::make_shared<std::vector<std::pair<std::uint32_t, std::uint32_t>>>();
    auto sink = core::record::VideoSink::with_decoder(
        core::record::in_process_decoder().value(), shared,
        std::make_shared<const core::record::FrameCallback>(
            [sizes](core::record::RgbaFrame f) { sizes->emplace_back(f.width, f.height); }));
    const auto announce = [&](int w, int h) {
        core::viewer::handle_viewer_extra(ctx, ex::Monitors{{{0, 0, w, h, true}}, 0}, log.sender(), *shared);
    };
    const auto stream = [&](int w, int h) {
        // The encoder's size is set when it is made, so every stream gets a new one. Two pictures
        // each show that delivery goes on after the change of size.
        testsupport::H264TestEncoder enc(w, h, 4'000'000);
        for (int i = 0; i < 2; ++i) sink.push(enc.encode(testsupport::pattern_picture(w, h, i)));
    };
    announce(1280, 1024);
    stream(1280, 1024);
    stream(1600, 900);   // the customer's screen changed, nothing announced
    stream(1440, 1080);  // 1600 x 1200, fitted
    announce(8192, 8192);
    stream(2560, 1440);  // beyond any host's picture
    stream(1920, 1088);
    // Two entries for each accepted stream. 1600 x 1200 fitted to a height of 1080 is 1600 * 1080
    // / 1200 = 1440 wide. The last two streams add nothing, although 8192 x 8192 was announced and
    // 1088 is only eight rows more than 1080.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> want = {
        {1280, 1024}, {1280, 1024}, {1600, 900}, {1600, 900}, {1440, 1080}, {1440, 1080}};
    EXPECT_EQ(*sizes, want);
    // Ten pictures were pushed; the four beyond the limit are not counted as decoded.
    EXPECT_EQ(shared->frames_decoded.load(), 6u);
    EXPECT_EQ(log.drain().size(), 2u);  // the Monitors events still reach the GUI
}

TEST_F(ContextFixture, IncomingFileArrivesAndIsAcknowledged) {
    auto ctx = make();
    // The size announced here has to agree with the bytes that follow: the data carries the three
    // characters "abc".
    core::viewer::handle_viewer_extra(ctx, ex::FileOpen{5, "notes.txt", 3}, log.sender(), video);
    core::viewer::handle_viewer_extra(ctx, ex::FileData{5, "YWJj"}, log.sender(), video);
    core::viewer::handle_viewer_extra(ctx, ex::FileEnd{5}, log.sender(), video);
    auto events = log.drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<ev::FileIncoming>(events[0]).name, "notes.txt");
    EXPECT_EQ(std::get<ev::FileIncoming>(events[0]).size, 3u);
    const auto path = std::get<ev::FileReceived>(events[1]).path;
    // The file lands below the profile folder of the test environment, under the name the host
    // gave.
    EXPECT_EQ(path, env.profile() / "Downloads" / "Tavrune" / "notes.txt");
    EXPECT_EQ(testsupport::read_text(path), "abc");
    // The host gets one answer for the whole file, with an empty message on success.
    EXPECT_EQ(queued(ctx), std::vector<std::string>{R"({"t":"fack","id":5,"ok":true,"msg":""})"});
}

TEST_F(ContextFixture, FailedIncomingFileIsALogLine) {
    auto ctx = make();
    core::viewer::handle_viewer_extra(ctx, ex::FileOpen{6, "a.bin", 2}, log.sender(), video);
    // Data that cannot be decoded ends the transfer at once, before any FileEnd arrives.
    core::viewer::handle_viewer_extra(ctx, ex::FileData{6, "not base64!"}, log.sender(), video);
    auto events = log.drain();
    ASSERT_EQ(events.size(), 2u);
    // The first event is the FileIncoming of the announcement. The failure comes as a log line
    // with the file's name, as FileDone belongs to files the viewer sends.
    const auto& line = std::get<ev::Log>(events[1]).text;
    EXPECT_TRUE(line.starts_with("file a.bin failed: ")) << line;
}

// A host that pushes files one after another: the first files of the burst are shown one by one,
// every file is still stored and answered, and the rest become one FileBurst once the burst is
// quiet. A pause longer than the gap starts a new burst.
TEST_F(ContextFixture, FilesOfABurstBeyondTheFirstFewAreReportedTogether) {
    using Clock = std::chrono::steady_clock;
    core::viewer::ViewerContextOptions o;
    o.clipboard = false;
    // Short enough for the test to wait the gap out in real time further down.
    o.file_burst_gap = 300ms;
    // Room beyond a session's allowance of files: this is about how a burst is shown.
    o.file_quota = std::make_shared<ex::IncomingQuota>(ex::IncomingQuota{.max_files = 10'000});
    auto ctx = core::viewer::new_viewer_context("123456789", io.get_executor(), 262'144, log.sender(), o);
    // Each file announces one byte. With the flag set, the files from index 6 on skip their data
    // and fail at FileEnd with nothing received; the flag only switches this on, the 6 is fixed.
    const auto push = [&](int n, int first_id, bool broken_from = false) {
        for (int i = 0; i < n; ++i) {
            const auto id = static_cast<std::uint32_t>(first_id + i);
            core::viewer::handle_viewer_extra(ctx, ex::FileOpen{id, fmt::format("f{}.txt", id), 1}, log.sender(), video);
            // "YQ==" is "a"; the broken ones announce one byte and end with none.
            if (!(broken_from && i >= 6)) core::viewer::handle_viewer_extra(ctx, ex::FileData{id, "YQ=="}, log.sender(), video);
            core::viewer::handle_viewer_extra(ctx, ex::FileEnd{id}, log.sender(), video);
        }
    };
    // Counts the events of one variant alternative. The two default-made events below exist only
    // to supply their index.
    const auto count = [](const std::vector<ViewerEvent>& events, std::size_t index) {
        return std::count_if(events.begin(), events.end(), [&](const ViewerEvent& e) { return e.index() == index; });
    };
    const ViewerEvent incoming = ev::FileIncoming{};
    const ViewerEvent received = ev::FileReceived{};

    push(1000, 1);
    auto events = log.drain();
    // Four files are shown, each with an incoming and a received event, which makes the eight in
    // total. The other 996 are only counted until the burst is reported.
    EXPECT_EQ(count(events, incoming.index()), 4);
    EXPECT_EQ(count(events, received.index()), 4);
    EXPECT_EQ(events.size(), 8u);
    std::size_t acks = 0;
    while (auto t = ctx.extras_rx.try_recv()) acks += t->starts_with(R"({"t":"fack")") && t->find(R"("ok":true)") != std::string::npos;
    // Being left out of the display changes nothing for the host: every file is acknowledged.
    EXPECT_EQ(acks, 1000u);
    std::size_t stored = 0;
    for (const auto& f : std::filesystem::directory_iterator(ctx.incoming.folder)) stored += f.is_regular_file();
    EXPECT_EQ(stored, 1000u);

    // Not yet quiet: nothing; quiet: one line and one FileBurst, then nothing more.
    core::viewer::report_file_burst(ctx, log.sender(), Clock::now());
    EXPECT_TRUE(log.drain().empty());
    // The time is an argument, so quiet can be tested without waiting: the last file arrived
    // before now, and now plus 300 ms is at least one full gap later.
    core::viewer::report_file_burst(ctx, log.sender(), Clock::now() + 300ms);
    events = log.drain();
    ASSERT_EQ(events.size(), 2u);
    // 1000 files less the four already shown.
    EXPECT_EQ(std::get<ev::Log>(events[0]).text, "996 more files from the host in a burst: 996 received, 0 failed");
    const auto& burst = std::get<ev::FileBurst>(events[1]);
    EXPECT_EQ(burst.received, 996u);
    EXPECT_EQ(burst.failed, 0u);
    EXPECT_EQ(burst.folder, ctx.incoming.folder);
    // The report cleared the counts, so another call, however late, has nothing to say.
    core::viewer::report_file_burst(ctx, log.sender(), Clock::now() + 1s);
    EXPECT_TRUE(log.drain().empty());

    // After a quiet gap a new burst shows its first four again; its failures are counted too.
    const auto quiet_from = Clock::now() + 300ms;
    // The file handler takes no time argument, so a simulated time does not help here: the gap has
    // to really pass before the next file opens a new burst.
    ASSERT_TRUE(testsupport::eventually([&] { return Clock::now() >= quiet_from; }));
    // Of the ten files the first four are shown. The fifth and sixth arrive unshown, and the last
    // four lack their data, which gives the 2 received and 4 failed below.
    push(10, 2000, true);
    events = log.drain();
    EXPECT_EQ(count(events, incoming.index()), 4);
    EXPECT_EQ(count(events, received.index()), 4);
    // The session's end reports what is left at once.
    core::viewer::report_file_burst(ctx, log.sender(), Clock::now(), true);
    events = log.drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<ev::FileBurst>(events[1]).received, 2u);
    EXPECT_EQ(std::get<ev::FileBurst>(events[1]).failed, 4u);
}

// A host that goes on pushing past what one session takes: the files beyond are refused, the
// session says so once, and the files that arrived stay. The allowance is the session's, not the
// loop's: the relay's context after WebRTC's goes on counting.
TEST_F(ContextFixture, FilesPastTheSessionsAllowanceAreRefusedWithOneLine) {
    using Clock = std::chrono::steady_clock;
    // Held outside both contexts and handed to each through the options, so the count outlives the
    // first context.
    const auto quota = std::make_shared<ex::IncomingQuota>();
    core::viewer::ViewerContextOptions o;
    o.clipboard = false;
    o.file_quota = quota;
    const auto push = [&](ViewerContext& ctx, std::uint32_t first_id, std::uint64_t n) {
        for (std::uint32_t id = first_id; id < first_id + n; ++id) {
            core::viewer::handle_viewer_extra(ctx, ex::FileOpen{id, fmt::format("f{}.txt", id), 1}, log.sender(), video);
            core::viewer::handle_viewer_extra(ctx, ex::FileData{id, "YQ=="}, log.sender(), video);
            core::viewer::handle_viewer_extra(ctx, ex::FileEnd{id}, log.sender(), video);
        }
    };
    // Empties the queue and counts accepted files and files refused for the limit. Any other
    // failure is counted in neither number, so the sums below would come out short.
    const auto answers = [](ViewerContext& ctx) {
        std::pair<std::size_t, std::size_t> ok_refused;
        while (auto t = ctx.extras_rx.try_recv()) {
            if (t->find(R"("ok":true)") != std::string::npos) ++ok_refused.first;
            if (t->find(std::string(R"("ok":false,"msg":")") + std::string(ex::kSessionFileLimitText)) != std::string::npos)
                ++ok_refused.second;
        }
        return ok_refused;
    };
    constexpr auto kAllowed = ex::kMaxSessionIncomingFiles;
    std::filesystem::path folder;
    {
        auto webrtc = core::viewer::new_viewer_context("123456789", io.get_executor(), 262'144, log.sender(), o);
        // Copied out, because the context is gone at the end of this block while the folder is
        // still inspected at the end of the test.
        folder = webrtc.incoming.folder;
        // Leaves room for exactly ten more files in the session.
        push(webrtc, 1, kAllowed - 10);
        EXPECT_EQ(answers(webrtc), std::make_pair(std::size_t{kAllowed - 10}, std::size_t{0}));
    }
    auto relay = core::viewer::new_viewer_context("123456789", io.get_executor(), 30'720, log.sender(), o);
    push(relay, 100'000, 500);
    // The ten remaining places are filled first, then 490 of the 500 files are refused. Each
    // refusal is still answered, so the host learns about every file.
    EXPECT_EQ(answers(relay), std::make_pair(std::size_t{10}, std::size_t{490}));
    core::viewer::report_file_burst(relay, log.sender(), Clock::now(), true);

    auto events = log.drain();
    const auto limits = std::count_if(events.begin(), events.end(),
                                      [](const ViewerEvent& e) { return std::holds_alternative<ev::FileLimit>(e); });
    // One event for 490 refusals; the GUI is not told again for each file.
    EXPECT_EQ(limits, 1);
    const auto limit_lines = std::count_if(events.begin(), events.end(), [](const ViewerEvent& e) {
        const auto* l = std::get_if<ev::Log>(&e);
        return l && l->text.find("file limit of this session") != std::string::npos;
    });
    EXPECT_EQ(limit_lines, 1);
    // No failure line per refused file, and the refused files are not counted as failed ones.
    for (const auto& e : events) {
        if (const auto* l = std::get_if<ev::Log>(&e)) {
            EXPECT_EQ(l->text.find(" failed: "), std::string::npos) << l->text;
        }
        if (const auto* b = std::get_if<ev::FileBurst>(&e)) {
            // With a count of refused files in here, a limit that works as intended would look
            // like hundreds of broken transfers.
            EXPECT_EQ(b->failed, 0u);
        }
    }
    std::size_t stored = 0;
    for (const auto& f : std::filesystem::directory_iterator(folder)) stored += f.is_regular_file();
    // Exactly the allowance is on disk: the files of the first context are still there, and none
    // of the refused ones was stored.
    EXPECT_EQ(stored, std::size_t{kAllowed});
}

// A file the viewer sends goes through the bounded file queue with progress by transfer id; a file
// that cannot be opened ends as FileDone {error, id, false}.
TEST_F(ContextFixture, SentFileReportsProgressWithIdAndFailuresAsFileDone) {
    testsupport::TempDir tmp;
    testsupport::write_text(tmp / "small.txt", "hello");
    auto ctx = make();
    // An empty result means that the command was handled. The file itself is sent later, when the
    // io context runs.
    EXPECT_FALSE(core::viewer::handle_viewer_command(ctx, cmd::SendFile{tmp / "small.txt"}, log.sender(), video));
    EXPECT_FALSE(core::viewer::handle_viewer_command(ctx, cmd::SendFile{tmp / "nope"}, log.sender(), video));
    // Ids count up from 1 in the order of the commands. A file that cannot be opened gets one too,
    // so that its failure can be matched to it.
    EXPECT_EQ(ctx.transfers, (std::map<std::uint32_t, std::string>{{1, "small.txt"}, {2, "nope"}}));
    ctx.file_tx.reset();  // the queue closes once both senders are done
    std::vector<ex::Extra> sent;
    // The coroutine works on the locals of the test by reference; that holds because io.run()
    // below finishes before they go away.
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            // recv() gives nothing once the queue is closed and empty. If the context kept its own
            // sender, this loop would wait on and io.run() would not return.
            while (auto text = co_await ctx.file_rx.recv()) {
                if (auto extra = ex::decode_extra(*text)) sent.push_back(std::move(*extra));
            }
        },
        boost::asio::detached);
    // Both file senders and the reading loop take turns on this one thread, so the list needs no
    // lock.
    io.run();

    // The unreadable file leaves no text at all for the host, not even a FileOpen.
    EXPECT_EQ(sent, (std::vector<ex::Extra>{ex::FileOpen{1, "small.txt", 5}, ex::FileData{1, "aGVsbG8="}, ex::FileEnd{1}}));
    const ev::FileProgress* progress = nullptr;
    const ev::FileDone* done = nullptr;
    auto events = log.drain();
    ASSERT_EQ(events.size(), 2u);
    // The order in which the two transfers report is not fixed, so the events are found by type.
    // The pointers stay valid because the list is not changed afterwards.
    for (const auto& e : events) {
        if (auto* p = std::get_if<ev::FileProgress>(&e)) progress = p;
        if (auto* d = std::get_if<ev::FileDone>(&e)) done = d;
    }
    ASSERT_TRUE(progress && done);
    EXPECT_EQ(progress->name, "small.txt");
    EXPECT_EQ(progress->sent, 5u);
    EXPECT_EQ(progress->total, 5u);
    EXPECT_EQ(progress->id, 1u);
    // The text is the system's own message, so it is built from the error code instead of being
    // written out.
    EXPECT_EQ(done->msg, std::make_error_code(std::errc::no_such_file_or_directory).message());
    EXPECT_EQ(done->id, 2u);
    EXPECT_FALSE(done->ok);
}

TEST(RecordingNames, FolderAndName) {
    // The recordings go beside the Downloads folder: two levels up, then Videos/Tavrune.
    EXPECT_EQ(core::viewer::recordings_dir("/home/u/Downloads/Tavrune"), "/home/u/Videos/Tavrune");
    // With only the root above it there are no two levels to climb, so the given folder itself
    // becomes the base.
    EXPECT_EQ(core::viewer::recordings_dir("/Tavrune"), "/Tavrune/Videos/Tavrune");
    // The target goes into the name as it was typed, spaces included, followed by the time in
    // seconds.
    EXPECT_EQ(core::viewer::recording_file_name("123 456 789", 1'700'000'000), "tavrune-123 456 789-1700000000.mp4");
    EXPECT_EQ(core::viewer::recording_file_name("987654321", 0), "tavrune-987654321-0.mp4");
}

TEST_F(ContextFixture, ConsentStartsARecordingInTheVideosFolder) {
    auto ctx = make("555666777");
    ASSERT_FALSE(core::viewer::handle_viewer_command(ctx, cmd::SetRecording{true}, log.sender(), video));
    ASSERT_EQ(queued(ctx), std::vector<std::string>{R"({"t":"rreq"})"});
    // Recording starts only with the consent, not with the command. The file is created at once,
    // before any picture arrives.
    core::viewer::handle_viewer_extra(ctx, ex::RecordConsent{true}, log.sender(), video);
    const auto expected = env.profile() / "Videos" / "Tavrune" / "tavrune-555666777-1700000000.mp4";
    auto events = log.drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<ev::RecordPending>(events[0]));
    EXPECT_EQ(std::get<ev::RecordStarted>(events[1]).path, expected);
    EXPECT_TRUE(std::filesystem::exists(expected));
    // A video file can only begin with a picture that needs no earlier one, so the start asks the
    // stream for a key frame.
    EXPECT_TRUE(video.idr_wanted.load());
    {
        // The recorder may only be read under this mutex. The block ends the hold before the next
        // handlers run, as they work on the recorder too.
        std::lock_guard lock(video.recorder_mutex);
        ASSERT_TRUE(video.recorder.has_value());
        EXPECT_EQ(video.recorder->path, expected);
    }
    // Asked again in the same second: the consent names the same file and truncates it.
    testsupport::write_text(expected, "old bytes");
    (void)core::viewer::handle_viewer_command(ctx, cmd::SetRecording{true}, log.sender(), video);
    core::viewer::handle_viewer_extra(ctx, ex::RecordConsent{true}, log.sender(), video);
    // The old text is gone: the clock has not moved, so the same path was opened again and
    // emptied.
    EXPECT_EQ(std::filesystem::file_size(expected), 0u);
    (void)log.drain();

    // The host stops it: nothing was recorded, so the result is the error and the empty file goes.
    core::viewer::handle_viewer_extra(ctx, ex::RecordStop{}, log.sender(), video);
    events = log.drain();
    ASSERT_EQ(events.size(), 1u);
    const auto& finished = std::get<ev::RecordFinished>(events[0]);
    // Set because the stop came in as the host's extra, not from the user.
    EXPECT_TRUE(finished.by_host);
    ASSERT_FALSE(finished.result.has_value());
    EXPECT_EQ(finished.result.error(), core::record::kNoVideoRecorded);
    EXPECT_FALSE(std::filesystem::exists(expected));
    // Stopping again reports nothing.
    core::viewer::stop_recording(video, log.sender(), false);
    EXPECT_TRUE(log.drain().empty());
}

// A consent the viewer did not ask for, a second one for one request, or one that comes after the
// user withdrew the request records nothing and tells the GUI nothing.
TEST_F(ContextFixture, OnlyAnAnsweredRequestStartsARecording) {
    auto ctx = make("555666777");
    const auto folder = env.profile() / "Videos" / "Tavrune";
    const auto consent = [&](bool ok) { core::viewer::handle_viewer_extra(ctx, ex::RecordConsent{ok}, log.sender(), video); };
    const auto files = [&] {
        // The error code overload makes a folder that was never created count as zero files
        // instead of throwing.
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator(); ++it) ++n;
        return n;
    };
    // No request is open, so neither the repeated consents nor the refusal has any effect.
    for (int i = 0; i < 51; ++i) consent(true);
    consent(false);
    EXPECT_TRUE(log.drain().empty());
    EXPECT_EQ(files(), 0u);
    EXPECT_FALSE(video.idr_wanted.load());

    (void)core::viewer::handle_viewer_command(ctx, cmd::SetRecording{true}, log.sender(), video);
    (void)core::viewer::handle_viewer_command(ctx, cmd::SetRecording{false}, log.sender(), video);
    // The request was withdrawn just before, so this late consent finds nothing to answer.
    consent(true);
    (void)core::viewer::handle_viewer_command(ctx, cmd::SetRecording{true}, log.sender(), video);
    // The refusal answers the request and closes it, so the consent right after it comes too late.
    consent(false);
    consent(true);
    auto events = log.drain();
    // Two requests and one refusal; the ignored consents add no event.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<ev::RecordPending>(events[0]));
    EXPECT_TRUE(std::holds_alternative<ev::RecordPending>(events[1]));
    EXPECT_TRUE(std::holds_alternative<ev::RecordDenied>(events[2]));
    EXPECT_EQ(files(), 0u);

    (void)core::viewer::handle_viewer_command(ctx, cmd::SetRecording{true}, log.sender(), video);
    // The first consent starts the recording and uses up the request; the other fifty are ignored.
    for (int i = 0; i < 51; ++i) consent(true);
    events = log.drain();
    // The number of events is the real proof here: with the clock standing still, repeated starts
    // would write to the same name and still leave only one file.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<ev::RecordStarted>(events[1]));
    EXPECT_EQ(files(), 1u);
}

TEST_F(ContextFixture, RecordingFolderThatCannotBeMadeStopsTheHost) {
    auto ctx = make();
    // A plain file with the name of the parent folder makes creating the recordings folder fail.
    testsupport::write_text(env.profile() / "Videos", "a file where the folder should be");
    // The request is set by hand, so only the failure's own event and text appear below.
    video.record_requested.store(true);
    core::viewer::handle_viewer_extra(ctx, ex::RecordConsent{true}, log.sender(), video);
    auto events = log.drain();
    ASSERT_EQ(events.size(), 1u);
    const auto& finished = std::get<ev::RecordFinished>(events[0]);
    // The failure arose on this side, so it is not put down to the host.
    EXPECT_FALSE(finished.by_host);
    EXPECT_FALSE(finished.result.has_value());
    // The host has agreed and counts on a recording; this text tells it that there is none.
    EXPECT_EQ(queued(ctx), std::vector<std::string>{R"({"t":"rstop"})"});
    // No key frame is asked for, as there is no file for it to go into.
    EXPECT_FALSE(video.idr_wanted.load());
    std::lock_guard lock(video.recorder_mutex);
    EXPECT_FALSE(video.recorder.has_value());
}

TEST_F(ContextFixture, ParkedRecordingIsReportedOnce) {
    {
        // A finished result waits in this field until it is collected, and it is guarded by a
        // mutex of its own, apart from the recorder's.
        std::lock_guard lock(video.finished_mutex);
        video.finished_recording = core::record::RecordingResult(std::filesystem::path("/tmp/x.mp4"));
    }
    core::viewer::take_finished_recording(video, log.sender());
    // The first call takes the result out of the field, so this one finds it empty and sends
    // nothing.
    core::viewer::take_finished_recording(video, log.sender());
    auto events = log.drain();
    ASSERT_EQ(events.size(), 1u);
    const auto& f = std::get<ev::RecordFinished>(events[0]);
    EXPECT_EQ(f.result.value(), "/tmp/x.mp4");
    EXPECT_FALSE(f.by_host);
}

// Four bytes per pixel, all with one value. The width is widened to size_t first, so that the
// product is not computed in 32 bits.
core::record::PictureUpdate whole_picture(std::uint32_t w, std::uint32_t h, std::uint8_t fill) {
    return core::record::whole_update(core::record::RgbaFrame{std::vector<std::uint8_t>(std::size_t{w} * h * 4, fill), w, h});
}

// Builds an update with one filled patch per rectangle. An empty list stands for a picture in
// which nothing changed; the frame size is set all the same.
core::record::PictureUpdate parts(std::uint32_t w, std::uint32_t h, std::vector<core::record::PixelRect> rects,
                                  std::uint8_t fill) {
    core::record::PictureUpdate u;
    u.width = w;
    u.height = h;
    for (const auto& r : rects)
        u.patches.push_back({r, std::vector<std::uint8_t>(static_cast<std::size_t>(r.area()) * 4, fill)});
    return u;
}

TEST(FrameDelivery, TwoFramesOneFrameReady) {
    EventLog log;
    auto slot = core::make_frame_slot();
    auto callback = core::viewer::make_frame_callback(slot, log.sender());
    const auto& deliver = callback->parts();
    ASSERT_TRUE(deliver);
    EXPECT_TRUE(deliver(whole_picture(1, 1, 1)));
    EXPECT_TRUE(deliver(whole_picture(2, 1, 2)));
    auto events = log.drain();
    // The second picture finds a change already waiting in the slot, so the GUI is not woken twice
    // for one take.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ev::FrameReady>(events[0]));
    EXPECT_GE(log.repaints(), 1u);
    auto frame = slot->take();
    ASSERT_TRUE(frame);
    // The later whole picture has replaced the earlier one, yet both are counted in pictures.
    EXPECT_EQ(frame->width, 2u);
    EXPECT_EQ(frame->pictures, 2u);
    ASSERT_TRUE(frame->whole());
    // 2 x 1 pixels of four bytes each make eight bytes, all from the second picture.
    EXPECT_EQ(frame->patches[0].pixels, std::vector<std::uint8_t>(8, 2));
    // Taken: the next frame wakes the GUI again.
    EXPECT_TRUE(deliver(whole_picture(1, 1, 3)));
    EXPECT_EQ(log.drain().size(), 1u);
}

// What pictures change piles up in the slot until the GUI takes it; a picture that changed
// nothing is counted there but wakes nobody; a pile past a whole picture is dropped and the sink
// asked for a whole one.
TEST(FrameDelivery, ChangesPileUpAndAnUnchangedPictureWakesNobody) {
    using core::record::PixelRect;
    EventLog log;
    auto slot = core::make_frame_slot();
    // The result is false when the sink has to supply a whole picture next; in the other cases it
    // is true.
    auto deliver = [&](core::record::PictureUpdate u) { return core::viewer::deliver_frame(slot, log.sender(), std::move(u)); };

    EXPECT_TRUE(deliver(parts(64, 64, {}, 0)));  // nothing changed
    EXPECT_TRUE(log.drain().empty());
    EXPECT_TRUE(deliver(parts(64, 64, {}, 0)));
    EXPECT_TRUE(log.drain().empty());
    auto unchanged = slot->take();
    ASSERT_TRUE(unchanged);
    EXPECT_TRUE(unchanged->patches.empty());
    // Both pictures are counted although no event was sent, so frame counts stay right on a still
    // screen.
    EXPECT_EQ(unchanged->pictures, 2u);

    EXPECT_TRUE(deliver(parts(64, 64, {}, 0)));
    // The slot already holds an unchanged picture here, so waking has to depend on the first patch
    // and not on whether the slot was empty.
    EXPECT_TRUE(deliver(parts(64, 64, {PixelRect{0, 0, 32, 32}}, 5)));  // a change after none wakes
    EXPECT_TRUE(deliver(parts(64, 64, {PixelRect{32, 32, 32, 32}}, 6)));
    EXPECT_EQ(log.drain().size(), 1u);
    auto piled = slot->take();
    ASSERT_TRUE(piled);
    // One unchanged picture and two with a change.
    EXPECT_EQ(piled->pictures, 3u);
    ASSERT_EQ(piled->patches.size(), 2u);
    // Patches stay in the order of their arrival, so a later one is drawn over an earlier one
    // where they overlap.
    EXPECT_EQ(piled->patches[1].rect, (PixelRect{32, 32, 32, 32}));

    // Five quarters of the picture in parts: more than a whole one.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(deliver(parts(64, 64, {PixelRect{0, 0, 32, 32}}, 7)));
    // Each part is 32 * 32 = 1024 pixels. Four make 4096, exactly the 64 * 64 of the whole
    // picture, and still fit; the fifth makes 5120. The areas are simply added, although all five
    // cover the same square.
    EXPECT_FALSE(deliver(parts(64, 64, {PixelRect{0, 0, 32, 32}}, 7)));
    auto dropped = slot->take();
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(dropped->patches.empty());
    // A whole picture replaces what was piled.
    EXPECT_TRUE(deliver(parts(64, 64, {PixelRect{0, 0, 32, 32}}, 8)));
    EXPECT_TRUE(deliver(whole_picture(64, 64, 9)));
    auto replaced = slot->take();
    ASSERT_TRUE(replaced);
    EXPECT_TRUE(replaced->whole());
    // The part that was replaced still counts as a picture.
    EXPECT_EQ(replaced->pictures, 2u);
}

TEST(Stats, FromTheSharedCounters) {
    core::record::VideoShared video;
    // Keeps the counters of the last call: take_stats reports the difference and then stores the
    // new values here.
    core::viewer::StatsSample prev;
    video.frames_decoded = 30;
    video.video_bytes = 250'000;
    video.frame_size = core::record::pack_frame_size(1920, 1080);
    video.rtt_us = 12'345;
    auto s = core::viewer::take_stats(video, prev);
    EXPECT_EQ(s.fps, 30u);
    // 250,000 bytes * 8 / 1000 = 2000. No elapsed time goes in, so the numbers are rates per
    // second only when the samples are taken one second apart.
    EXPECT_EQ(s.kbps, 2000u);
    EXPECT_EQ(s.width, 1920u);
    EXPECT_EQ(s.height, 1080u);
    // The round trip is kept in microseconds and shown in milliseconds.
    EXPECT_DOUBLE_EQ(s.latency_ms, 12.345);
    video.frames_decoded = 45;
    video.video_bytes = 250'999;
    s = core::viewer::take_stats(video, prev);
    // 45 less the 30 of the first sample.
    EXPECT_EQ(s.fps, 15u);
    EXPECT_EQ(s.kbps, 7u);  // 999 bytes * 8 / 1000, rounded down
}

TEST(EndTexts, ErrorsBecomeEnds) {
    using core::net::SignalError;
    using core::net::SessionFailure;
    // Only the code of a server error is kept; the text sent with it is dropped, because the
    // wording follows from the code.
    EXPECT_EQ(core::viewer::end_text(SessionFailure{SignalError::server(core::net::ServerErrorCode::TargetOffline, "x")}),
              ViewerEnd{core::viewer::end::ServerError{core::net::ServerErrorCode::TargetOffline}});
    EXPECT_EQ(core::viewer::end_text(SessionFailure{SignalError::closed()}),
              ViewerEnd{core::viewer::end::Failed{"signal closed"}});
    base::Error chained("pake failed");
    chained.context("outer step");
    // Only the outermost context reaches the user; the inner cause "pake failed" is not part of
    // the text.
    EXPECT_EQ(core::viewer::end_text(SessionFailure{chained}), ViewerEnd{core::viewer::end::Failed{"outer step"}});
}

TEST(EndTexts, WhatTheGuiShows) {
    using namespace core::viewer::end;
    using core::net::DenyReason;
    using core::net::ServerErrorCode;
    // Codes without a sentence of their own fall back to a general one that ends in the name of
    // the code. An end made on this side has an empty text, so there is nothing to show for it.
    const std::vector<std::pair<ViewerEnd, std::string>> cases = {
        {Denied{DenyReason::Denied}, "Karşı taraf bağlantıyı reddetti."},
        {Denied{DenyReason::ConsentTimeout}, "Karşı taraf 30 saniye içinde yanıt vermedi."},
        {Denied{DenyReason::WrongPassword}, "Parola yanlış."},
        {Denied{DenyReason::Locked}, "Çok fazla hatalı deneme. Bir süre sonra tekrar deneyin."},
        {Denied{DenyReason::Busy}, "Cihaz şu anda başka bir bağlantıda."},
        {Denied{DenyReason::UserEnded}, "Karşı taraf bağlantıyı sonlandırdı."},
        {ServerError{ServerErrorCode::RateLimited}, "Çok fazla istek gönderildi. Biraz bekleyin."},
        {ServerError{ServerErrorCode::TargetOffline}, "Cihaz çevrimdışı ya da kimlik hatalı."},
        {ServerError{ServerErrorCode::TargetBusy}, "Cihaz şu anda başka bir bağlantıda."},
        {ServerError{ServerErrorCode::BadVersion}, "Sunucu hatası: BadVersion"},
        {ServerError{ServerErrorCode::UnknownSession}, "Sunucu hatası: UnknownSession"},
        {ServerError{ServerErrorCode::Internal}, "Sunucu hatası: Internal"},
        {Failed{"host silent"}, "Bağlantı kurulamadı: host silent"},
        {EndedHere{}, ""},
    };
    for (const auto& [end, text] : cases) EXPECT_EQ(core::viewer::viewer_end_message(end), text);
}

}  // namespace
