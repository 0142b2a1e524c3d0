#pragma once
// The host's media session as the host main task runs it: the WebRTC session, which follows the
// viewer to the relay when asked. The waits and the capture start are options so that tests can
// shorten the one and script the other; the program uses the defaults.
#include <chrono>
#include <functional>

#include "core/capture/capture_thread.hpp"
#include "core/capture/session_shared.hpp"
#include "core/host/media_seam.hpp"
#include "core/host/session_extras.hpp"

namespace core::host {

struct MediaTimings {
    // Offer wait, restarted by every message or command that phase drops.
    std::chrono::steady_clock::duration offer_wait = std::chrono::seconds(20);
    // Each step of the peer connection (remote description, answer, local description).
    std::chrono::steady_clock::duration peer_step_wait = std::chrono::seconds(10);
    // ICE gathering of the answer's candidates.
    std::chrono::steady_clock::duration gathering_wait = std::chrono::seconds(10);
    // From the state connected to the viewer's data channel.
    std::chrono::steady_clock::duration channel_wait = std::chrono::seconds(10);
    // From the answer to the state connected.
    std::chrono::steady_clock::duration connect_wait = std::chrono::seconds(30);
    // Disconnected for longer than this ends a streaming session.
    std::chrono::steady_clock::duration disconnected_limit = std::chrono::seconds(8);
    // Between leaving a streaming WebRTC session and starting the relay session.
    std::chrono::steady_clock::duration relay_pause = std::chrono::milliseconds(500);
    // Statistics, the disconnection and the viewer-silence checks run on this tick.
    std::chrono::steady_clock::duration tick = std::chrono::seconds(1);
    // A relay viewer silent for longer than this is gone.
    std::chrono::steady_clock::duration viewer_silence = std::chrono::seconds(10);
};

// Opens the capturer and starts the capture thread (or closes `video_units` when it cannot).
using CaptureStarter =
    std::function<void(const core::capture::LogSink& events, core::capture::VideoUnitSender video_units,
                       core::capture::SharedFlag capture_stop, core::capture::SharedFlag key_frame_wanted,
                       core::capture::SharedSettings settings)>;

struct MediaOptions {
    MediaTimings timings;
    CaptureStarter start_capture = core::capture::start_capture_thread;
    MonitorLister monitors = core::capture::list_monitors;
};

// The media session with these options, for HostRunOptions::media_session.
MediaSession host_media_session(MediaOptions options = {});

}  // namespace core::host
