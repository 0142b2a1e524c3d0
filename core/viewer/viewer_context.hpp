#pragma once
// What both session loops share: the per-loop extras state, the GUI's commands, the host's extras,
// recording start and stop, and the hand-over of decoded frames to the GUI's frame slot. Nothing
// here waits on the network: texts for the host are only queued, the loop that owns the transport
// sends them.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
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

struct ViewerContextOptions {
    bool clipboard = true;                        // start the clipboard watcher
    std::optional<std::filesystem::path> files_dir;  // none: received_files_dir()
    const base::Clock* clock = nullptr;           // Unix time of recording names; null: the system's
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
};

ViewerContext new_viewer_context(std::string target_id, boost::asio::any_io_executor executor,
                                 ViewerContextOptions options = {});

// Encodes the extra and queues it for the host; dropped when the loop has gone.
void queue_extra(ViewerContext& ctx, const core::extras::Extra& extra);

// Acts on SendChat, SendFile, RequestFile, SetRecording, SetQuality and SelectMonitor; hands Input,
// Disconnect and RequestKeyFrame back.
std::optional<ViewerCommand> handle_viewer_command(ViewerContext& ctx, ViewerCommand command,
                                                   const ViewerEventSender& events, core::record::VideoShared& video);

void handle_viewer_extra(ViewerContext& ctx, const core::extras::Extra& extra, const ViewerEventSender& events,
                         core::record::VideoShared& video);

// {profile}/Videos/Tavrune, the profile being the grandparent of the received-files folder (that
// folder itself when it has none).
std::filesystem::path recordings_dir(const std::filesystem::path& received_files);
// "tavrune-{target}-{unix}.mp4".
std::string recording_file_name(std::string_view target_id, std::int64_t unix_seconds);

// Takes a running recording out, finishes it and reports RecordFinished; nothing when none runs.
void stop_recording(core::record::VideoShared& video, const ViewerEventSender& events, bool by_host);
// Reports a recording the video sink ended by itself.
void take_finished_recording(core::record::VideoShared& video, const ViewerEventSender& events);

// Puts the frame into the slot; FrameReady only when the slot was empty.
void deliver_frame(const core::FrameSlot& slot, const ViewerEventSender& events, core::record::RgbaFrame frame);
// deliver_frame bound to the slot and a sender, as the video sink takes it.
core::record::SharedFrameCallback make_frame_callback(core::FrameSlot slot, ViewerEventSender events);

// The Stats of one tick from the shared counters; `prev` becomes the new sample.
struct StatsSample {
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
};
event::Stats take_stats(const core::record::VideoShared& video, StatsSample& prev);

}  // namespace core::viewer
