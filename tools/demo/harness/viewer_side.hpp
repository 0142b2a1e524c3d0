#pragma once
// The viewer of a local session: run_viewer on the runtime, with a pump thread that drains its
// events and takes every decoded frame out of the frame slot as the GUI would.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/async/runtime.hpp"
#include "core/frame_slot.hpp"
#include "core/viewer/viewer_session.hpp"
#include "tools/demo/harness/event_log.hpp"
#include "tools/demo/harness/pump_bell.hpp"

namespace tools::demo {

struct ViewerSideOptions {
    core::viewer::ViewerConfig config;
    core::viewer::ViewerOptions options{};
    // Called on the pump thread for every event, before it is logged.
    std::function<void(const core::viewer::ViewerEvent&)> on_event;
    // Called on the pump thread for every frame taken from the slot (the whole picture put
    // together from what the pictures changed), with CLOCK_MONOTONIC microseconds of the moment it
    // was taken.
    std::function<void(const core::record::RgbaFrame&, std::uint64_t now_us)> on_frame;
};

class ViewerSide {
public:
    ViewerSide(core::async::Runtime& runtime, ViewerSideOptions options);
    ViewerSide(const ViewerSide&) = delete;
    ViewerSide& operator=(const ViewerSide&) = delete;
    ~ViewerSide();  // stop()

    void send(core::viewer::ViewerCommand command) const { commands_.send(std::move(command)); }
    const EventLog<core::viewer::ViewerEvent>& events() const { return log_; }

    // The newest frame taken so far (none before the first).
    std::shared_ptr<const core::record::RgbaFrame> latest_frame() const;
    std::uint64_t frames_taken() const { return frames_; }
    // Waits until more than `count` frames have been taken.
    bool wait_frames(std::uint64_t count, std::chrono::milliseconds timeout) const;

    // The Ended event's payload once the task has posted it.
    std::optional<core::viewer::ViewerEnd> wait_ended(std::chrono::milliseconds timeout) const;

    // Disconnect, then waits for the task's end; false when it did not end within `timeout`.
    bool stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    void pump();

    ViewerSideOptions options_;
    core::async::Sender<core::viewer::ViewerCommand> commands_;
    core::async::Receiver<core::viewer::ViewerEvent> event_rx_;
    core::FrameSlot slot_;
    std::shared_ptr<PumpBell> wake_;
    EventLog<core::viewer::ViewerEvent> log_;
    mutable std::mutex frame_m_;
    mutable std::condition_variable frame_cv_;
    core::record::PictureCanvas picture_;  // under frame_m_
    std::atomic<std::uint64_t> frames_{0};
    std::future<void> done_;
    std::atomic<bool> stop_pump_{false};
    bool stopped_ = false;
    std::thread pump_;
};

// A short human-readable line for an event.
std::string describe(const core::viewer::ViewerEvent& e);
std::string describe(const core::viewer::ViewerEnd& e);

}  // namespace tools::demo
