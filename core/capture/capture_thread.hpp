#pragma once
// The capture-and-encode thread of one host session: grabs the chosen monitor at the session's
// frame rate, encodes H.264 and offers each access unit to `video_units` without waiting.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/capture/capture.hpp"
#include "core/capture/session_shared.hpp"

namespace core::capture {

// Posts one text as the host's Log event.
using LogSink = std::function<void(std::string)>;

// What the thread reaches outside itself; the defaults are the real ones. Tests swap in a
// scripted capturer and a virtual clock.
struct CaptureHooks {
    std::function<base::Result<std::unique_ptr<Capturer>>(std::uint32_t)> open = open_capturer;
    std::function<void(std::string_view)> log_line;  // default: the log file, target "capture"
    std::function<std::chrono::steady_clock::time_point()> now;  // default: the steady clock
    std::function<void(std::chrono::microseconds)> sleep;         // default: this thread sleeps
};

// The loop itself; returns when `capture_stop` is set, `video_units` is closed, or the encoder
// fails (then `events` gets "capture: {error}"). The sender is dropped on return.
void capture_thread(std::unique_ptr<Capturer> capturer, VideoUnitSender video_units, SharedFlag capture_stop,
                    SharedFlag key_frame_wanted, SharedSettings settings, LogSink events, CaptureHooks hooks = {});

// Opens the capturer for monitor 0 and starts the thread, detached. When the capturer cannot be
// opened, `events` gets "capture unavailable: {error}", `video_units` is dropped (the session
// sees it closed) and no thread starts.
void start_capture_thread(const LogSink& events, VideoUnitSender video_units, SharedFlag capture_stop,
                          SharedFlag key_frame_wanted, SharedSettings settings);

// Threads started by start_capture_thread that have not ended yet (in the whole process).
std::size_t capture_threads_running();

// The pause between pictures at a frame rate: one second below 2 fps.
std::chrono::microseconds frame_interval(std::uint32_t fps);

}  // namespace core::capture
