#pragma once
// What both session loops share: the per-loop extras state, the GUI's commands, the host's extras,
// recording start and stop, and the hand-over of decoded frames to the GUI's frame slot. Nothing
// here waits on the network: texts for the host are only queued, the loop that owns the transport
// sends them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/clock.hpp"
#include "core/async/channel.hpp"
#include "core/extras/clipboard.hpp"
#include "core/extras/files.hpp"
#include "core/extras/session_msg.hpp"
#include "core/frame_slot.hpp"
#include "core/record/video_shared.hpp"
#include "core/record/video_sink.hpp"
#include "core/viewer/viewer_events.hpp"

namespace core::viewer {

// Largest extras text the relay carries; longer ones are dropped there.
inline constexpr std::size_t kMaxRelayExtraText = 30'720;

// A host may push files faster than anyone can read a row per file. Files that follow each other
// with less than the burst gap between them form a burst; its first kShownFilesPerBurst files are
// shown one by one, the rest are counted and reported as one FileBurst (and one log line) once the
// burst has paused for a gap, or every kBurstReportEvery gaps while it goes on.
inline constexpr std::size_t kShownFilesPerBurst = 4;
inline constexpr int kBurstReportEvery = 10;

struct ViewerContextOptions {
    bool clipboard = true;                        // start the clipboard watcher
    std::optional<std::filesystem::path> files_dir;  // none: received_files_dir()
    const base::Clock* clock = nullptr;           // Unix time of recording names; null: the system's
    std::chrono::milliseconds file_burst_gap{2'000};
    // What the host may still push in this session; none: a fresh allowance for this loop.
    std::shared_ptr<core::extras::IncomingQuota> file_quota;
};

// The incoming files of the current burst.
struct IncomingBurst {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> last_file;  // a file started, ended or was refused
    std::optional<Clock::time_point> summed_at;  // the last FileBurst of this burst, or its start
    std::size_t shown = 0;
    std::set<std::uint32_t> counted_open;  // open files that got no row
    std::uint64_t received = 0;            // counted, not yet reported
    std::uint64_t failed = 0;
};

// One per session loop; dropping it stops the clipboard watcher and deletes unfinished received
// files.
struct ViewerContext {
    core::extras::IncomingFiles incoming;
    std::string target_id;
    std::optional<core::extras::ClipboardSync> clipboard;
    core::async::Sender<std::string> extras_tx;
    core::async::Receiver<std::string> extras_rx;
    core::async::Sender<std::string> file_tx;  // bounded (16): the file senders wait for room
    core::async::Receiver<std::string> file_rx;
    std::uint32_t next_transfer_id = 1;
    std::map<std::uint32_t, std::string> transfers;  // id -> name of each file this viewer sends
    boost::asio::any_io_executor executor;           // where file senders run
    const base::Clock* clock = nullptr;
    IncomingBurst burst;
    std::chrono::milliseconds burst_gap{2'000};
};

// `max_message`: the longest text the loop's transport carries (kMaxDataChannelMessage on WebRTC,
// kMaxRelayExtraText on the relay); the clipboard watcher logs a text whose message is longer to
// `events` instead of sending it.
ViewerContext new_viewer_context(std::string target_id, boost::asio::any_io_executor executor, std::size_t max_message,
                                 const ViewerEventSender& events, ViewerContextOptions options = {});

// Encodes the extra and queues it for the host; dropped when the loop has gone.
void queue_extra(ViewerContext& ctx, const core::extras::Extra& extra);

// Acts on SendChat, SendFile, RequestFile, SetRecording, SetQuality and SelectMonitor; hands Input,
// Disconnect and RequestKeyFrame back.
std::optional<ViewerCommand> handle_viewer_command(ViewerContext& ctx, ViewerCommand command,
                                                   const ViewerEventSender& events, core::record::VideoShared& video);

void handle_viewer_extra(ViewerContext& ctx, const core::extras::Extra& extra, const ViewerEventSender& events,
                         core::record::VideoShared& video);

// Reports what the current burst counted (FileBurst and a log line) once it has been quiet for the
// gap, or kBurstReportEvery gaps after its start or last report; everything when `at_end`. The session
// loops call it on their statistics tick and when they end.
void report_file_burst(ViewerContext& ctx, const ViewerEventSender& events, std::chrono::steady_clock::time_point now,
                       bool at_end = false);

// {profile}/Videos/Tavrune, the profile being the grandparent of the received-files folder (that
// folder itself when it has none).
std::filesystem::path recordings_dir(const std::filesystem::path& received_files);
// "tavrune-{target}-{unix}.mp4".
std::string recording_file_name(std::string_view target_id, std::int64_t unix_seconds);

// Takes a running recording out, finishes it and reports RecordFinished; nothing when none runs.
void stop_recording(core::record::VideoShared& video, const ViewerEventSender& events, bool by_host);
// Reports a recording the video sink ended by itself.
void take_finished_recording(core::record::VideoShared& video, const ViewerEventSender& events);

// Adds what a picture changed to the slot; FrameReady only when the slot held no change before and
// this one brings one. False when the slot dropped the pile (grown past a whole picture): the
// next update must be whole.
bool deliver_frame(const core::FrameSlot& slot, const ViewerEventSender& events, core::record::PictureUpdate update);
// deliver_frame bound to the slot and a sender, as the video sink takes it (the parts form).
core::record::SharedFrameCallback make_frame_callback(core::FrameSlot slot, ViewerEventSender events);

// The end of a session whose decoder could not start or has stopped, after one log line that
// says what failed; none while the decoder serves. Both session loops ask on every stats tick.
std::optional<ViewerEnd> decoder_end(core::record::VideoShared& video, const ViewerEventSender& events);

// The Stats of one tick from the shared counters; `prev` becomes the new sample.
struct StatsSample {
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
};
event::Stats take_stats(const core::record::VideoShared& video, StatsSample& prev);

}  // namespace core::viewer
