/*
 * Runs a viewer task on the runtime and collects what it produces on one pump thread. Frame
 * updates come through a slot and are applied to a running picture under frame_m_, which
 * latest_frame() and wait_frames() share; events come through a channel and go to the hook and
 * then the log. Each pass handles a waiting frame before the events. stop() sends Disconnect and
 * waits for the task while the pump still runs, then ends the pump.
 */
#include "tools/demo/harness/viewer_side.hpp"

#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

namespace tools::demo {

namespace viewer = core::viewer;

namespace {

// Microseconds on the monotonic clock, so a value only makes sense against other readings of that
// clock on the same machine: 2 s and 500000 ns give 2000500.
std::uint64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec) / 1000ull;
}

}  // namespace

ViewerSide::ViewerSide(core::async::Runtime& runtime, ViewerSideOptions options)
    : options_(std::move(options)), slot_(core::make_frame_slot()), wake_(std::make_shared<PumpBell>()) {
    // Captured by value so the bell outlives this object if the task does.
    auto wake = wake_;
    auto [events, event_rx] = core::async::make_ui_channel<viewer::ViewerEvent>(core::async::make_repaint([wake] { wake->ring(); }));
    event_rx_ = std::move(event_rx);
    auto [tx, rx] = core::async::make_channel<viewer::ViewerCommand>();
    commands_ = std::move(tx);
    done_ = boost::asio::co_spawn(
        runtime.executor(),
        viewer::run_viewer(options_.config, std::move(events), std::move(rx), slot_, options_.options),
        boost::asio::use_future);
    // Last, since the pump reads the slot, the event receiver and the bell at once.
    pump_ = std::thread([this] { pump(); });
}

ViewerSide::~ViewerSide() { stop(); }

void ViewerSide::pump() {
    for (;;) {
        if (auto update = slot_->take()) {
            // Taken before the lock and the apply, so the time passed to on_frame does not include
            // either of them.
            const std::uint64_t at = now_us();
            {
                std::lock_guard l(frame_m_);
                // The hook runs only when apply() returns true, and with frame_m_ held: it must
                // not call latest_frame() or wait_frames(), and a slow one blocks their callers.
                if (picture_.apply(std::move(*update)) && options_.on_frame) options_.on_frame(picture_.frame(), at);
                // Counts every update taken from the slot, including those for which apply()
                // returned false.
                ++frames_;
            }
            frame_cv_.notify_all();
        }
        while (auto e = event_rx_.try_recv()) {
            if (options_.on_event) options_.on_event(*e);
            log_.add(std::move(*e));
        }
        // The flag alone is not enough: a frame still in the slot is taken on another pass before
        // the thread ends.
        if (stop_pump_ && slot_->empty()) return;
        // A frame put into a full slot comes without a repaint, so look again soon in any case.
        wake_->wait(std::chrono::milliseconds(5));
    }
}

// Returns a copy made under the lock, so later updates do not change what the caller holds. Null
// while the picture is still empty.
std::shared_ptr<const core::record::RgbaFrame> ViewerSide::latest_frame() const {
    std::lock_guard l(frame_m_);
    if (picture_.empty()) return nullptr;
    return std::make_shared<const core::record::RgbaFrame>(picture_.frame());
}

// `count` is compared with the total since the start, not with new frames: 0 waits for the first
// and 5 for the sixth. To wait for a fresh one, pass the count already seen. Returns true at once
// when the total is already higher.
bool ViewerSide::wait_frames(std::uint64_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock l(frame_m_);
    return frame_cv_.wait_for(l, timeout, [&] { return frames_ > count; });
}

// Searches the log from its beginning, so an end logged before the call is found without waiting.
std::optional<viewer::ViewerEnd> ViewerSide::wait_ended(std::chrono::milliseconds timeout) const {
    auto e = log_.wait_for<viewer::event::Ended>(timeout);
    if (!e) return std::nullopt;
    return e->end;
}

// Must not be called from on_event or on_frame, as both run on the pump thread joined here. Later
// calls return true without doing anything.
bool ViewerSide::stop(std::chrono::milliseconds timeout) {
    if (stopped_) return true;
    stopped_ = true;
    commands_.send(viewer::command::Disconnect{});
    const bool ended = wait_task_end(done_, timeout);
    // Set only after the wait, so frames and events are still collected while the task shuts down.
    stop_pump_ = true;
    wake_->ring();
    if (pump_.joinable()) pump_.join();
    return ended;
}

// Denied and ServerError print their wire values and Failed its text. Every other alternative
// becomes "ended-here", so a new kind of end compiles without a branch and gets that text.
std::string describe(const viewer::ViewerEnd& e) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, viewer::end::Denied>) {
                return fmt::format("denied {}", core::net::wire_value(v.reason));
            } else if constexpr (std::is_same_v<T, viewer::end::ServerError>) {
                return fmt::format("server-error {}", core::net::wire_value(v.code));
            } else if constexpr (std::is_same_v<T, viewer::end::Failed>) {
                return "failed " + v.text;
            } else {
                return "ended-here";
            }
        },
        e);
}

namespace {

// One line per event, with a lower-case word first and the fields after it, separated by spaces. A
// new event kind needs an overload here, or std::visit does not compile.
struct DescribeViewerEvent {
    std::string operator()(const viewer::event::Connecting&) const { return "connecting"; }
    std::string operator()(const viewer::event::AwaitingApproval&) const { return "awaiting-approval"; }
    std::string operator()(const viewer::event::Connected&) const { return "connected"; }
    std::string operator()(const viewer::event::FrameReady&) const { return "frame-ready"; }
    std::string operator()(const viewer::event::Stats& s) const {
        // Latency is rounded to one decimal, so 12.34 prints as 12.3.
        return fmt::format("stats {} {} {} {} {:.1f}", s.fps, s.kbps, s.width, s.height, s.latency_ms);
    }
    std::string operator()(const viewer::event::Log& l) const { return "log " + l.text; }
    std::string operator()(const viewer::event::Chat& c) const { return "chat " + c.text; }
    std::string operator()(const viewer::event::HostInfo& h) const { return fmt::format("host-info {}", h.unattended); }
    std::string operator()(const viewer::event::RecordPending&) const { return "record-pending"; }
    std::string operator()(const viewer::event::RecordStarted& r) const { return "record-started " + r.path.string(); }
    std::string operator()(const viewer::event::RecordDenied&) const { return "record-denied"; }
    std::string operator()(const viewer::event::RecordFinished& r) const {
        // The result holds either a path or an error, so it is tested before error() is read; the
        // two cases start with different words.
        if (r.result) return "record-finished " + r.result->string();
        return "record-failed " + r.result.error();
    }
    // The name comes last, so one with spaces in it can still be read as the rest of the line;
    // file-progress keeps the same order.
    std::string operator()(const viewer::event::FileIncoming& f) const { return fmt::format("file-incoming {} {}", f.size, f.name); }
    std::string operator()(const viewer::event::FileReceived& f) const { return "file-received " + f.path.string(); }
    std::string operator()(const viewer::event::Monitors& m) const { return fmt::format("monitors {} {}", m.count, m.current); }
    std::string operator()(const viewer::event::FileProgress& f) const {
        return fmt::format("file-progress {} {} {} {}", f.id, f.sent, f.total, f.name);
    }
    std::string operator()(const viewer::event::FileDone& f) const { return fmt::format("file-done {} {} {}", f.id, f.ok, f.msg); }
    std::string operator()(const viewer::event::FileBurst& f) const {
        return fmt::format("file-burst {} {} {}", f.received, f.failed, f.folder.string());
    }
    std::string operator()(const viewer::event::FileLimit& f) const {
        return fmt::format("file-limit {} {}", f.max_files, f.max_bytes);
    }
    std::string operator()(const viewer::event::Ended& e) const { return "ended " + describe(e.end); }
};

}  // namespace

std::string describe(const viewer::ViewerEvent& e) { return std::visit(DescribeViewerEvent{}, e); }

}  // namespace tools::demo
