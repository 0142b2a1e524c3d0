// The capture-and-encode thread with a scripted capturer on a virtual clock: encoded units,
// key frames, quality and monitor changes, failing grabs, a full or closed queue, pacing.
#include <gtest/gtest.h>

#include <map>

#include "core/capture/capture_thread.hpp"
#include "tests/capture/h264_probe.hpp"

namespace core::capture {
namespace {

using namespace std::chrono_literals;

// What the fake capturer and the hooks share: the clock, the counters, the callbacks that inject
// faults and events, and all that was recorded. Capturers hold a reference to it, so the grab
// count goes on across a reopening.
struct Script {
    // Virtual time; the fake grabs and sleeps move it, so the tests run without waiting.
    std::chrono::steady_clock::time_point now{};
    int grabs = 0;
    int opens = 0;
    std::function<bool(int)> grab_fails = [](int) { return false; };
    std::function<void(int)> on_grab = [](int) {};
    std::function<void()> on_sleep = [] {};
    std::function<bool(std::uint32_t)> open_fails = [](std::uint32_t) { return false; };
    std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> sizes;  // by monitor index
    // Virtual time each grab costs, whether it succeeds or fails.
    std::chrono::microseconds grab_takes{0};
    std::vector<std::string> lines;
    std::vector<std::string> events;
    std::vector<std::chrono::microseconds> sleeps;
};

// Its grab follows a fixed order: count, advance the clock, call on_grab, then fail or paint. The
// callback therefore runs even for a failing grab, and before the picture is encoded.
class FakeCapturer final : public Capturer {
public:
    FakeCapturer(Script& s, std::uint64_t w, std::uint64_t h) : s_(s), w_(w), h_(h) {}
    std::pair<std::uint64_t, std::uint64_t> size() const override { return {w_, h_}; }
    std::string_view name() const override { return "fake"; }
    base::Status grab(std::vector<std::uint8_t>& frame) override {
        const int n = ++s_.grabs;
        s_.now += s_.grab_takes;
        s_.on_grab(n);
        if (s_.grab_fails(n)) return base::fail("boom {}", n);
        frame.resize(w_ * h_ * 4);
        // The grab number is part of the pattern, so successive pictures differ.
        for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + n * 31 + (i >> 9));
        return base::ok();
    }

private:
    Script& s_;
    std::uint64_t w_;
    std::uint64_t h_;
};

// Runs the capture loop on the test's own thread with the Script in place of screen, clock and
// sleep. Nothing else reads the unit queue meanwhile, so a test drains it from a callback;
// otherwise it is full after eight units.
class CaptureThreadTest : public ::testing::Test {
protected:
    CaptureThreadTest() {
        auto [tx, rx] = make_video_units();
        tx_ = std::move(tx);
        rx_ = std::move(rx);
        s_.sizes[0] = {96, 64};
    }

    CaptureHooks hooks() {
        CaptureHooks h;
        h.open = [this](std::uint32_t index) -> base::Result<std::unique_ptr<Capturer>> {
            // Counted before the failure check, so failed attempts are included; the capturer
            // given at the start is not.
            ++s_.opens;
            if (s_.open_fails(index)) return base::fail("cannot open {}", index);
            const auto it = s_.sizes.find(index);
            // An index with no entry gets the size of monitor 0.
            const auto size = it == s_.sizes.end() ? s_.sizes[0] : it->second;
            return std::unique_ptr<Capturer>(new FakeCapturer(s_, size.first, size.second));
        };
        h.log_line = [this](std::string_view m) { s_.lines.emplace_back(m); };
        h.now = [this] { return s_.now; };
        h.sleep = [this](std::chrono::microseconds d) {
            // The sleep is recorded and the clock moved before the callback runs, so the callback
            // sees the time after the sleep.
            s_.sleeps.push_back(d);
            s_.now += d;
            s_.on_sleep();
        };
        return h;
    }

    void drain() {
        while (auto u = rx_.try_recv()) units_.push_back(std::move(*u));
    }

    // Runs the thread here, on the test's own thread, until it returns.
    void run(std::uint64_t w = 96, std::uint64_t h = 64) {
        // The sender is moved into the thread, so run() serves once per test; tests with more
        // rounds make a queue of their own.
        capture_thread(std::make_unique<FakeCapturer>(s_, w, h), std::move(tx_), stop_, key_, settings_,
                       [this](std::string e) { s_.events.push_back(std::move(e)); }, hooks());
        // Takes the units queued after the last drain; they stay readable although the sender is
        // gone.
        drain();
    }

    void stop_after_grab(int n) {
        // Wraps the callback set so far, copied at this moment. Set on_grab before calling this,
        // since a later assignment would drop the stop.
        s_.on_grab = [this, n, prev = s_.on_grab](int g) {
            prev(g);
            if (g >= n) stop_->store(true);
        };
    }

    Script s_;
    VideoUnitSender tx_;
    VideoUnitReceiver rx_;
    SharedFlag stop_ = make_flag();
    SharedFlag key_ = make_flag();
    SharedSettings settings_ = make_session_settings();
    std::vector<VideoUnit> units_;
};

TEST_F(CaptureThreadTest, EncodesDecodableUnitsStartingWithAnIdr) {
    // Draining in every sleep keeps the queue from filling and dropping units.
    s_.on_sleep = [this] { drain(); };
    stop_after_grab(6);
    run();
    // Grab 6 sets the stop flag but its picture still goes out; the loop ends at the next check.
    ASSERT_EQ(units_.size(), 6u);
    EXPECT_TRUE(captest::is_idr(units_[0]));
    const auto first_types = captest::nal_types(units_[0]);
    ASSERT_GE(first_types.size(), 3u);
    EXPECT_EQ(first_types[0], 7);  // SPS
    EXPECT_EQ(first_types[1], 8);  // PPS
    for (std::size_t i = 1; i < units_.size(); ++i) EXPECT_FALSE(captest::is_idr(units_[i])) << i;
    // One decoder takes all units in order, as pictures after a key frame build on earlier ones.
    captest::Decoder dec;
    for (const auto& u : units_) {
        ASSERT_FALSE(u.empty());
        const auto size = dec.decode(u);
        ASSERT_TRUE(size.has_value());
        EXPECT_EQ(*size, (std::pair<int, int>{96, 64}));
    }
    EXPECT_EQ(s_.lines, (std::vector<std::string>{"using fake at 96x64"}));
    EXPECT_TRUE(s_.events.empty());
    EXPECT_TRUE(rx_.closed());  // the sender went with the thread
}

TEST_F(CaptureThreadTest, KeyFrameRequestGivesTheNextPictureAnIdr) {
    s_.on_sleep = [this] {
        drain();
        if (units_.size() == 3) key_->store(true);
    };
    stop_after_grab(6);
    run();
    ASSERT_EQ(units_.size(), 6u);
    const std::vector<bool> want{true, false, false, true, false, false};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(captest::is_idr(units_[i]), want[i]) << i;
    // The request is used up, which is why pictures 5 and 6 are ordinary again.
    EXPECT_FALSE(key_->load());
}

TEST_F(CaptureThreadTest, RequestDuringAForcedKeyFrameStaysPending) {
    // The request is already set when the thread starts: the first picture is forced anyway and
    // the request makes the second one a key frame too.
    key_->store(true);
    s_.on_sleep = [this] { drain(); };
    stop_after_grab(3);
    run();
    ASSERT_EQ(units_.size(), 3u);
    EXPECT_TRUE(captest::is_idr(units_[0]));
    EXPECT_TRUE(captest::is_idr(units_[1]));
    EXPECT_FALSE(captest::is_idr(units_[2]));
}

TEST_F(CaptureThreadTest, StopsWhenAskedAndWhenTheQueueIsClosed) {
    stop_->store(true);
    run();
    EXPECT_TRUE(units_.empty());
    EXPECT_EQ(s_.grabs, 0);
    EXPECT_TRUE(rx_.closed());

    // The first run consumed the fixture's sender, so the second part needs a new queue, closed at
    // the reader's end before the thread starts.
    auto [tx, rx] = make_video_units();
    rx.close();
    stop_->store(false);
    const int before = s_.grabs;
    capture_thread(std::make_unique<FakeCapturer>(s_, 96, 64), std::move(tx), stop_, key_, settings_,
                   [this](std::string e) { s_.events.push_back(std::move(e)); }, hooks());
    EXPECT_EQ(s_.grabs, before + 1);  // ends quietly at the first unit it offers
    EXPECT_TRUE(s_.events.empty());
}

TEST_F(CaptureThreadTest, FullQueueDropsTheUnitAndTheNextPictureIsAKeyFrame) {
    s_.on_sleep = [this] {
        // Draining only after grab 9 comes too late for that picture but makes room for picture
        // 10, so nine units arrive from ten grabs.
        if (s_.grabs == 9) drain();  // units 1..8 fit, unit 9 did not
    };
    stop_after_grab(10);
    run();
    ASSERT_EQ(units_.size(), 9u);
    EXPECT_TRUE(captest::is_idr(units_[0]));
    for (std::size_t i = 1; i < 8; ++i) EXPECT_FALSE(captest::is_idr(units_[i])) << i;
    EXPECT_TRUE(captest::is_idr(units_[8]));  // picture 10 repairs the gap
}

TEST_F(CaptureThreadTest, PacingFollowsTheFrameRateAndNeverCatchesUp) {
    struct Row {
        std::uint32_t fps;
        std::chrono::microseconds interval;
    };
    // The interval is a second divided by the rate with the fraction cut: 1000000 / 60 = 16666.
    // Rate 0 gives the same second as rate 1, since it cannot be divided by.
    const Row rows[] = {{30, 33333us}, {60, 16666us}, {1, 1s}, {0, 1s}, {5, 200000us}};
    for (const auto& r : rows) {
        EXPECT_EQ(frame_interval(r.fps), r.interval) << r.fps;
    }
    settings_->fps.store(60);
    s_.on_sleep = [this] { drain(); };
    stop_after_grab(4);
    run();
    // Grabs take no virtual time here, so each wait is the full interval; there is one after the
    // grab that sets the stop, too.
    ASSERT_EQ(s_.sleeps.size(), 4u);
    for (auto d : s_.sleeps) EXPECT_EQ(d, 16666us);
}

TEST_F(CaptureThreadTest, SlowGrabsAreNotMadeUpFor) {
    s_.grab_takes = 50ms;  // longer than a 30 fps interval
    // No sleep happens in this test, so the queue is emptied from the grab instead.
    s_.on_grab = [this](int g) {
        drain();
        if (g >= 5) stop_->store(true);
    };
    run();
    EXPECT_TRUE(s_.sleeps.empty());
    EXPECT_EQ(units_.size(), 5u);
}

TEST_F(CaptureThreadTest, FailingGrabsReopenLogOnceAndSendKeepAliveKeyFrames) {
    // Grab 1 works; 2..11 fail (3 virtual seconds at 300 ms each); 12 works again.
    s_.grab_fails = [](int n) { return n >= 2 && n <= 11; };
    s_.on_sleep = [this] { drain(); };
    stop_after_grab(13);
    run();
    EXPECT_EQ(s_.lines, (std::vector<std::string>{"using fake at 96x64", "grab failed: boom 2", "grab recovered"}));
    EXPECT_EQ(s_.opens, 10);  // one reopening per failure
    // Unit 1; keep-alive key frames of the last good picture once a second had passed, at
    // 1.233 s (grab 5) and 2.433 s (grab 9); then the recovered pictures 12 (a key frame, as the
    // first of a reopened capturer) and 13.
    ASSERT_EQ(units_.size(), 5u);
    const std::vector<bool> want{true, true, true, true, false};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(captest::is_idr(units_[i]), want[i]) << i;
    captest::Decoder dec;
    for (const auto& u : units_) EXPECT_TRUE(dec.decode(u).has_value());
}

TEST_F(CaptureThreadTest, QualityChangeMakesANewEncoderAndAKeyFrame) {
    s_.on_sleep = [this] {
        drain();
        // Changes made after pictures 2 and 4 take effect at 3 and 5. A changed bitrate or frame
        // rate starts a new encoder, whose first picture is a key frame.
        if (units_.size() == 2) settings_->kbps.store(500);
        if (units_.size() == 4) settings_->fps.store(15);
    };
    stop_after_grab(6);
    run();
    ASSERT_EQ(units_.size(), 6u);
    const std::vector<bool> want{true, false, true, false, true, false};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(captest::is_idr(units_[i]), want[i]) << i;
    // The new rate also sets the pace: 1000000 / 15 = 66666.
    EXPECT_EQ(s_.sleeps.back(), 66666us);
}

TEST_F(CaptureThreadTest, MonitorChangeReopensAndFollowsTheSize) {
    s_.sizes[1] = {96, 64};
    s_.sizes[2] = {128, 80};
    // Openings 1 and 2 serve monitors 1 and 2. Monitor 3 then fails on openings 3, 4 and 5, one
    // before each picture, and opens on the sixth. Until then pictures 7 to 9 come from the old
    // capturer without a key frame, and picture 10 is the first of the new one.
    s_.open_fails = [this](std::uint32_t i) { return i == 3 && s_.opens < 6; };
    s_.on_sleep = [this] {
        drain();
        if (units_.size() == 2) settings_->monitor.store(1);  // same size
        if (units_.size() == 4) settings_->monitor.store(2);  // another size
        if (units_.size() == 6) settings_->monitor.store(3);  // fails a few times, then opens
    };
    stop_after_grab(10);
    run();
    ASSERT_EQ(units_.size(), 10u);
    captest::Decoder dec;
    std::vector<std::pair<int, int>> sizes;
    for (const auto& u : units_) {
        auto s = dec.decode(u);
        ASSERT_TRUE(s.has_value());
        sizes.push_back(*s);
    }
    const std::vector<bool> want_idr{true, false, true, false, true, false, false, false, false, true};
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(captest::is_idr(units_[i]), want_idr[i]) << i;
    EXPECT_EQ(sizes[3], (std::pair<int, int>{96, 64}));
    EXPECT_EQ(sizes[4], (std::pair<int, int>{128, 80}));
    EXPECT_EQ(sizes[9], (std::pair<int, int>{96, 64}));  // index 3 is past the list: monitor 0's size
    EXPECT_EQ(s_.lines.size(), 1u);  // failed openings write nothing
}

// A monitor smaller than the encoder takes (16 pixels a side; a remote-desktop session's virtual
// display can be): its picture goes out at the top left of a black one of 16 pixels a side, and
// the thread goes on instead of ending on the encoder's refusal.
TEST_F(CaptureThreadTest, AMonitorSmallerThanTheEncoderTakesIsStreamedInALargerPicture) {
    class White final : public Capturer {
    public:
        White(std::uint64_t w, std::uint64_t h) : w_(w), h_(h) {}
        std::pair<std::uint64_t, std::uint64_t> size() const override { return {w_, h_}; }
        std::string_view name() const override { return "white"; }
        base::Status grab(std::vector<std::uint8_t>& frame) override {
            // Solid white sets the monitor's part apart from the black around it.
            frame.assign(w_ * h_ * 4, 255);
            return base::ok();
        }

    private:
        std::uint64_t w_, h_;
    };
    struct Case {
        std::uint64_t w, h;
        std::pair<int, int> sent;
    };
    // Only a side below 16 grows: 14x600 becomes 16x600, and 16x16 stays as it is.
    const Case cases[] = {{2, 2, {16, 16}}, {8, 8, {16, 16}}, {14, 600, {16, 600}}, {600, 10, {600, 16}}, {16, 16, {16, 16}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        auto [tx, rx] = make_video_units();
        std::vector<std::string> events;
        auto stop = make_flag();
        int grabs = 0;
        CaptureHooks h = hooks();
        // Replaces the fixture's sleep, so the virtual clock stands still; one sleep follows each
        // picture, so counting sleeps counts grabs.
        h.sleep = [&](std::chrono::microseconds) {
            if (++grabs >= 3) stop->store(true);
        };
        capture_thread(std::make_unique<White>(c.w, c.h), std::move(tx), stop, key_, settings_,
                       [&](std::string e) { events.push_back(std::move(e)); }, h);
        EXPECT_TRUE(events.empty()) << events.front();
        captest::Decoder dec;
        int units = 0;
        while (auto u = rx.try_recv()) {
            ++units;
            int luma = 0;
            const auto size = dec.decode(*u, &luma);
            ASSERT_TRUE(size.has_value());
            EXPECT_EQ(*size, c.sent);
            // White decodes to a high luma and black to a low one; the bound leaves room for
            // coding loss.
            EXPECT_GT(luma, 200) << "the monitor's white is at the top left";
        }
        EXPECT_EQ(units, 3);
    }
}

TEST_F(CaptureThreadTest, EncoderFailureEndsTheThreadWithALogEvent) {
    // 3842 is two pixels over the widest picture the encoder takes. The refusal is final: the
    // thread reports one event, sends no unit and drops its sender.
    s_.sizes[0] = {3842, 16};
    run(3842, 16);
    EXPECT_TRUE(units_.empty());
    EXPECT_EQ(s_.events,
              (std::vector<std::string>{"capture: Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical"}));
    EXPECT_TRUE(rx_.closed());
}

}  // namespace
}  // namespace core::capture

namespace core::capture {
namespace {

TEST_F(CaptureThreadTest, FrameRatesZeroAndOneGiveOnePictureASecond) {
    for (std::uint32_t fps : {0u, 1u}) {
        // Each round needs a queue of its own, because the thread takes the sender with it.
        auto [tx, rx] = make_video_units();
        std::vector<VideoUnit> got;
        // The records, the grab count and the stop flag carry over from the round before; with the
        // flag still set the second round would end before its first grab.
        s_.sleeps.clear();
        s_.grabs = 0;
        stop_->store(false);
        settings_->fps.store(fps);
        s_.on_sleep = [&] {
            while (auto u = rx.try_recv()) got.push_back(std::move(*u));
        };
        s_.on_grab = [this](int g) {
            if (g >= 3) stop_->store(true);
        };
        capture_thread(std::make_unique<FakeCapturer>(s_, 96, 64), std::move(tx), stop_, key_, settings_,
                       [this](std::string e) { s_.events.push_back(std::move(e)); }, hooks());
        EXPECT_TRUE(s_.events.empty()) << fps << ": " << (s_.events.empty() ? "" : s_.events[0]);
        // The sleep after grab 3 still runs, so its callback collects the third unit.
        EXPECT_EQ(got.size(), 3u) << fps;
        EXPECT_EQ(s_.sleeps, (std::vector<std::chrono::microseconds>(3, 1s))) << fps;
    }
}

}  // namespace
}  // namespace core::capture
