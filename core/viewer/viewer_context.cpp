/*
 * Carries the GUI's commands towards the host and turns the host's extras into viewer events,
 * received files and recordings. handle_viewer_command encodes most commands into the extras queue
 * and starts file senders that fill a separate file queue; the session loop drains the receiving
 * ends of both. handle_viewer_extra works the other way, from a decoded extra to events and local
 * state. A recording takes both directions: the command raises record_requested, and only a
 * consent that finds it raised opens a file. ViewerContext belongs to one loop, while VideoShared
 * is shared with the video side through atomics and two mutexes.
 */
#include "core/viewer/viewer_context.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "core/extras/file_name.hpp"
#include "core/record/recorder.hpp"
#include "core/record/recording_file.hpp"
#include "platform/desktop_user.hpp"

namespace core::viewer {

namespace ex = core::extras;
namespace rec = core::record;

namespace {

// The context only borrows its clock, so a clock passed in the options must outlive it.
const base::Clock& clock_of(const ViewerContext& ctx) { return ctx.clock ? *ctx.clock : base::system_clock(); }

// The parent as a path walk sees it: a root or an empty path has none.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& p) {
    // parent_path() of a root is that root again, so without this test "/" would pass as its own
    // parent and recordings_dir would climb no further yet believe it had.
    if (!p.has_relative_path()) return std::nullopt;
    return p.parent_path();
}

void post(const ViewerEventSender& events, ViewerEvent e) { events.send(std::move(e)); }

// send_file's reports of transfer `id` as FileProgress and, on failure, FileDone {error, id, false}.
ex::FileSendEvents file_events(std::uint32_t id, const ViewerEventSender& events) {
    // Both callbacks hold their own copy of the event sender, because the detached coroutine that
    // calls them outlives the call that created it.
    ex::FileSendEvents out;
    out.progress = [id, events](const std::string& name, std::uint64_t sent, std::uint64_t total) {
        post(events, event::FileProgress{name, sent, total, id});
    };
    // Only failure on this side is reported here; the final word on a file that was sent comes
    // from the host as a FileAck, which handle_viewer_extra turns into FileDone.
    out.failed = [id, events](const std::string&, const std::string& error) {
        post(events, event::FileDone{error, id, false});
    };
    return out;
}

std::optional<std::uint32_t> file_id(const ex::Extra& extra) {
    if (const auto* open = std::get_if<ex::FileOpen>(&extra)) return open->id;
    if (const auto* data = std::get_if<ex::FileData>(&extra)) return data->id;
    if (const auto* end = std::get_if<ex::FileEnd>(&extra)) return end->id;
    return std::nullopt;
}

// The limit is told apart from other failures by its text alone, so the message must stay exactly
// kSessionFileLimitText for on_limit_refusal to be reached.
bool refused_for_the_session_limit(const ex::IncomingOutcome& outcome) {
    const auto* failed = std::get_if<ex::incoming::Failed>(&outcome);
    return failed && failed->msg == ex::kSessionFileLimitText;
}

// The first file beyond the session's allowance says so once; the ones after it only get their
// refusal (FileAck), so a host that keeps pushing fills neither the folder nor the window.
void on_limit_refusal(ViewerContext& ctx, const ViewerEventSender& events) {
    // The reported flag lives in the quota and not in the context, so a later session given the
    // same quota stays quiet as well.
    auto& quota = *ctx.incoming.quota;
    if (quota.refusal_reported) return;
    quota.refusal_reported = true;
    post(events, event::Log{fmt::format("the host reached the file limit of this session ({} files, {} bytes); "
                                        "further files are refused",
                                        quota.max_files, quota.max_bytes)});
    post(events, event::FileLimit{quota.max_files, quota.max_bytes});
}

// A file outcome: its own event, or counted into the burst.
void on_incoming_outcome(ViewerContext& ctx, const ex::Extra& extra, ex::IncomingOutcome outcome,
                         const ViewerEventSender& events) {
    // Leaves before the burst is touched: a refusal for the limit neither prolongs a burst nor
    // adds to its failed count.
    if (ctx.incoming.quota && refused_for_the_session_limit(outcome)) {
        on_limit_refusal(ctx, events);
        return;
    }
    IncomingBurst& b = ctx.burst;
    const auto now = IncomingBurst::Clock::now();
    const std::uint32_t id = file_id(extra).value_or(0);
    const bool opening = std::holds_alternative<ex::FileOpen>(extra);
    bool shown = true;
    if (opening) {
        // A started or refused file: one more of the burst, which begins anew after a quiet gap.
        if (!b.last_file || now - *b.last_file >= ctx.burst_gap) {
            // Only the row count and the report time begin anew. counted_open stays, since a
            // counted file of the previous burst may still be open and its end must find its id;
            // received and failed stay until they are reported.
            b.shown = 0;
            b.summed_at = now;
        }
        // With six files opened in quick succession, the first four get rows and raise shown to 4.
        // The fifth and sixth get none, and their ids are remembered only if they really started;
        // one refused at once goes straight into the failed count below.
        shown = b.shown < kShownFilesPerBurst;
        if (shown) {
            ++b.shown;
        } else if (std::holds_alternative<ex::incoming::Started>(outcome)) {
            b.counted_open.insert(id);
        }
    } else {
        // erase returns 1 for a file whose start was only counted, so its end is counted too and
        // no row appears for a file the window never saw. Removing the id also lets a later file
        // reuse it.
        shown = b.counted_open.erase(id) == 0;
    }
    // Ends move this time as well as starts. With a gap of 2 s, a file opened at 0 s and finished
    // at 3 s keeps the burst going for one opened at 4 s.
    b.last_file = now;
    if (shown) {
        post(events, ex::incoming_file_event<ViewerEvent, event::FileIncoming, event::FileReceived, event::Log>(
                         std::move(outcome)));
        return;
    }
    // A counted start adds to neither number; the file is counted when it ends. report_file_burst
    // later turns the totals into one event.
    if (std::holds_alternative<ex::incoming::Received>(outcome)) ++b.received;
    if (std::holds_alternative<ex::incoming::Failed>(outcome)) ++b.failed;
}

void start_recording(ViewerContext& ctx, const ViewerEventSender& events, rec::VideoShared& video) {
    const std::int64_t now = clock_of(ctx).unix_seconds();
    const auto path = recordings_dir(ctx.incoming.folder) / recording_file_name(ctx.target_id, now);

    // The host has already consented when this runs, so it is told to stop as well as the GUI
    // being given the error.
    auto failed = [&](std::string text) {
        queue_extra(ctx, ex::Extra{ex::RecordStop{}});
        post(events, event::RecordFinished{std::unexpected(std::move(text)), false});
    };
    // The person at the desktop makes the folder, so it is theirs.
    if (const auto ec = platform::desktop_user()->create_directories(path.parent_path())) {
        failed(fmt::format("{}: {}", path.parent_path().string(), ec.message()));
        return;
    }
    auto file = rec::RecordingFile::create(path);
    if (!file) {
        failed(file.error().to_string());
        return;
    }
    {
        // The slot is shared with the video sink, so it is filled under the same mutex that
        // stop_recording takes to empty it.
        std::lock_guard lock(video.recorder_mutex);
        // A recorder still in the slot is dropped unfinished (a consent to a repeated request).
        video.recorder.emplace(rec::make_recorder(std::move(*file), path, std::chrono::steady_clock::now()));
    }
    // Video can be decoded only from a key frame on, so one is requested, and only once the
    // recorder is in its slot: a key frame arriving sooner would miss the recording.
    video.idr_wanted.store(true);
    post(events, event::RecordStarted{path});
}

}  // namespace

ViewerContext new_viewer_context(std::string target_id, boost::asio::any_io_executor executor, std::size_t max_message,
                                 const ViewerEventSender& events, ViewerContextOptions options) {
    // Two queues keep file contents apart from the other texts: a full file queue makes the file
    // senders wait, while a chat line or a recording stop can still be queued.
    auto [extras_tx, extras_rx] = core::async::make_channel<std::string>();
    auto [file_tx, file_rx] = core::async::make_bounded_channel<std::string>(ex::kFileQueueCapacity);
    ViewerContext ctx;
    if (options.clipboard) {
        auto log = [events](std::string line) { post(events, event::Log{std::move(line)}); };
        // The clipboard watcher gets its own copy of the sender, so it must be started before
        // extras_tx is moved into the context below.
        ctx.clipboard.emplace(ex::start_clipboard_sync(ex::ClipOutlet{extras_tx, max_message, std::move(log)}));
    }
    // A quota from the options is shared with its owner and carries over what earlier sessions
    // used up; a new one counts from zero.
    ctx.incoming = ex::new_incoming_files(options.files_dir ? *options.files_dir : ex::received_files_dir(),
                                          options.file_quota ? options.file_quota : std::make_shared<ex::IncomingQuota>());
    ctx.target_id = std::move(target_id);
    ctx.extras_tx = std::move(extras_tx);
    ctx.extras_rx = std::move(extras_rx);
    ctx.file_tx = std::move(file_tx);
    ctx.file_rx = std::move(file_rx);
    ctx.executor = std::move(executor);
    ctx.clock = options.clock;
    ctx.burst_gap = options.file_burst_gap;
    return ctx;
}

void queue_extra(ViewerContext& ctx, const ex::Extra& extra) { ctx.extras_tx.send(ex::encode_extra(extra)); }

// A returned command is one the calling loop must carry out itself; none means it was dealt with
// here.
std::optional<ViewerCommand> handle_viewer_command(ViewerContext& ctx, ViewerCommand command,
                                                   const ViewerEventSender& events, rec::VideoShared& video) {
    return std::visit(
        [&](auto&& c) -> std::optional<ViewerCommand> {
            using C = std::decay_t<decltype(c)>;
            // These three act on the session or its transport, which the loop owns, so they pass
            // through unchanged.
            if constexpr (std::is_same_v<C, command::Input> || std::is_same_v<C, command::Disconnect> ||
                          std::is_same_v<C, command::RequestKeyFrame>) {
                return ViewerCommand{std::move(c)};
            } else if constexpr (std::is_same_v<C, command::SendChat>) {
                queue_extra(ctx, ex::Extra{ex::Chat{std::move(c.text)}});
            } else if constexpr (std::is_same_v<C, command::SendFile>) {
                const std::uint32_t id = ctx.next_transfer_id++;
                // The name is taken from the path before the next statement moves the path away; a
                // path without a last component is stored under an empty name.
                ctx.transfers[id] = ex::last_path_component(c.path).value_or(std::string{});
                boost::asio::co_spawn(ctx.executor, ex::send_file(ctx.file_tx, id, std::move(c.path), file_events(id, events)),
                                      boost::asio::detached);
            } else if constexpr (std::is_same_v<C, command::RequestFile>) {
                queue_extra(ctx, ex::Extra{ex::FileRequest{}});
            } else if constexpr (std::is_same_v<C, command::SetRecording>) {
                // Set before the request is queued, so that the answer finds it raised. Switching
                // off clears it, and a consent that arrives after that starts nothing.
                video.record_requested.store(c.on);
                if (c.on) {
                    queue_extra(ctx, ex::Extra{ex::RecordRequest{}});
                    post(events, event::RecordPending{});
                } else {
                    queue_extra(ctx, ex::Extra{ex::RecordStop{}});
                    stop_recording(video, events, false);
                }
            } else if constexpr (std::is_same_v<C, command::SetQuality>) {
                queue_extra(ctx, ex::Extra{ex::Quality{c.kbps, c.fps}});
            } else {
                // A command type added to the variant without a branch here fails to compile
                // instead of being treated as SelectMonitor.
                static_assert(std::is_same_v<C, command::SelectMonitor>);
                queue_extra(ctx, ex::Extra{ex::SelectMonitor{c.index}});
            }
            return std::nullopt;
        },
        std::move(command));
}

void handle_viewer_extra(ViewerContext& ctx, const ex::Extra& extra, const ViewerEventSender& events,
                         rec::VideoShared& video) {
    std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, ex::Clip>) {
                // Without a clipboard watcher the host's text is dropped and the local clipboard
                // stays as it is.
                if (ctx.clipboard) ex::apply_remote_clip(ctx.clipboard->last_text(), x.text);
            } else if constexpr (std::is_same_v<X, ex::Chat>) {
                post(events, event::Chat{x.text});
            } else if constexpr (std::is_same_v<X, ex::SessionInfo>) {
                post(events, event::HostInfo{x.unattended});
            } else if constexpr (std::is_same_v<X, ex::Monitors>) {
                post(events, event::Monitors{x.list.size(), x.current});
            } else if constexpr (std::is_same_v<X, ex::FileOpen> || std::is_same_v<X, ex::FileData> ||
                                 std::is_same_v<X, ex::FileEnd>) {
                // The extras queue is passed along so that answers to the host can be queued from
                // there; no outcome means there is nothing to show for this piece.
                auto outcome = ex::open_incoming_file(ctx.incoming, extra, ctx.extras_tx);
                if (!outcome) return;
                on_incoming_outcome(ctx, extra, std::move(*outcome), events);
            } else if constexpr (std::is_same_v<X, ex::FileAck>) {
                // An acknowledgement ends the transfer whether it succeeded or not. Erasing an
                // unknown id does nothing, and the event is posted all the same.
                ctx.transfers.erase(x.id);
                post(events, event::FileDone{x.msg, x.id, x.ok});
            } else if constexpr (std::is_same_v<X, ex::RecordConsent>) {
                // An answer nobody asked for (or a second one) records nothing.
                if (!video.record_requested.exchange(false)) return;
                if (x.ok) {
                    start_recording(ctx, events, video);
                } else {
                    post(events, event::RecordDenied{});
                }
            } else if constexpr (std::is_same_v<X, ex::RecordStop>) {
                stop_recording(video, events, true);
            } else {
                // Quality, SelectMonitor, FileRequest, RecordRequest: only the viewer sends these.
                static_assert(std::is_same_v<X, ex::Quality> || std::is_same_v<X, ex::SelectMonitor> ||
                              std::is_same_v<X, ex::FileRequest> || std::is_same_v<X, ex::RecordRequest>);
            }
        },
        extra);
}

void report_file_burst(ViewerContext& ctx, const ViewerEventSender& events, std::chrono::steady_clock::time_point now,
                       bool at_end) {
    IncomingBurst& b = ctx.burst;
    // With nothing counted, summed_at stays untouched and no empty report goes out, not even at
    // the end.
    if (b.received == 0 && b.failed == 0) return;
    const bool quiet = !b.last_file || now - *b.last_file >= ctx.burst_gap;
    // A burst that never pauses is still reported now and then.
    const bool due = !b.summed_at || now - *b.summed_at >= kBurstReportEvery * ctx.burst_gap;
    // With the default gap of 2 s, files that keep coming every half second are never quiet, so a
    // report becomes due 20 s after the burst began and then 20 s after each report, at the next
    // call.
    if (!at_end && !quiet && !due) return;
    post(events, event::Log{fmt::format("{} more files from the host in a burst: {} received, {} failed",
                                        b.received + b.failed, b.received, b.failed)});
    post(events, event::FileBurst{b.received, b.failed, ctx.incoming.folder});
    // shown and counted_open are left alone: the burst goes on without new rows, and counted files
    // still open fall into a later report.
    b.received = 0;
    b.failed = 0;
    b.summed_at = now;
}

std::filesystem::path recordings_dir(const std::filesystem::path& received_files) {
    std::filesystem::path profile = received_files;
    // "/home/u/Downloads/In" gives "/home/u/Videos/Tavrune". For "/In" the parent is the root,
    // which has no parent of its own, so the folder itself serves and the result is
    // "/In/Videos/Tavrune".
    if (auto parent = parent_of(received_files)) {
        if (auto grandparent = parent_of(*parent)) profile = *grandparent;
    }
    return profile / "Videos" / "Tavrune";
}

std::string recording_file_name(std::string_view target_id, std::int64_t unix_seconds) {
    return fmt::format("tavrune-{}-{}.mp4", target_id, unix_seconds);
}

void stop_recording(rec::VideoShared& video, const ViewerEventSender& events, bool by_host) {
    std::optional<rec::Recorder> running;
    {
        std::lock_guard lock(video.recorder_mutex);
        running = std::move(video.recorder);
        // Moving from an optional leaves it engaged with a moved-from value, so without the reset
        // the slot would still seem to hold a recorder and a second stop would try to finish it.
        video.recorder.reset();
    }
    // Whoever empties the slot first finishes the recording; a stop that finds it empty posts
    // nothing, so repeated stops are harmless.
    if (!running) return;
    // Finishing writes the file's index; done outside the lock so the sink is not held up.
    auto result = rec::finish_recording(std::move(*running));
    post(events, event::RecordFinished{std::move(result), by_host});
}

void take_finished_recording(rec::VideoShared& video, const ViewerEventSender& events) {
    std::optional<rec::RecordingResult> finished;
    {
        std::lock_guard lock(video.finished_mutex);
        finished = std::move(video.finished_recording);
        // Empties the slot for the same reason as in stop_recording; otherwise each call would
        // report the same recording again.
        video.finished_recording.reset();
    }
    if (finished) post(events, event::RecordFinished{std::move(*finished), false});
}

bool deliver_frame(const core::FrameSlot& slot, const ViewerEventSender& events, rec::PictureUpdate update) {
    // Without a slot the update is discarded, and true keeps the sink from being asked for a whole
    // picture that nobody would take.
    if (!slot) return true;
    // The GUI is woken once per change it takes; one that falls behind gets the changes together,
    // and a picture that changed nothing wakes it not at all.
    const auto put = slot->put(std::move(update));
    // Posted after the update is in the slot, so whoever reacts to FrameReady finds the change
    // there.
    if (put.wake) post(events, event::FrameReady{});
    return !put.overflowed;
}

rec::SharedFrameCallback make_frame_callback(core::FrameSlot slot, ViewerEventSender events) {
    // The callback owns its slot and sender, so it does not depend on the lifetime of this
    // function's arguments.
    return std::make_shared<const rec::FrameCallback>(rec::FrameCallback::for_parts(
        [slot = std::move(slot), events = std::move(events)](rec::PictureUpdate update) {
            return deliver_frame(slot, events, std::move(update));
        }));
}

std::optional<ViewerEnd> decoder_end(rec::VideoShared& video, const ViewerEventSender& events) {
    const bool unavailable = video.decoder_unavailable.load();
    // If both flags are set, the failed start wins and decides the text and the end reason.
    if (!unavailable && !video.decoder_stopped.load()) return std::nullopt;
    const std::string why = rec::decoder_failure_text(video);
    const char* what = unavailable ? "video decoder could not start" : rec::kDecoderStopped;
    // The flags are not cleared here, so another call would log the line again; the loop should
    // end on the first value it gets.
    post(events, event::Log{why.empty() ? std::string(what) : fmt::format("{}: {}", what, why)});
    return ViewerEnd{end::Failed{unavailable ? rec::kDecoderUnavailable : rec::kDecoderStopped}};
}

event::Stats take_stats(const rec::VideoShared& video, StatsSample& prev) {
    const std::uint64_t frames = video.frames_decoded.load();
    const std::uint64_t bytes = video.video_bytes.load();
    const std::uint64_t size = video.frame_size.load();
    event::Stats s;
    // No elapsed time is measured: the differences are rates per second only when calls come one
    // second apart. With a zeroed sample, the first call covers everything counted so far.
    s.fps = frames - prev.frames;
    // Bytes become bits before the division, which rounds down: 500,000 new bytes give 4,000 kbps,
    // and 100 give 0. The counters are unsigned and must not fall between calls, or the difference
    // wraps to a huge number.
    s.kbps = (bytes - prev.bytes) * 8 / 1000;
    s.width = rec::frame_width(size);
    s.height = rec::frame_height(size);
    // Microseconds to milliseconds with the fraction kept: 12,500 becomes 12.5.
    s.latency_ms = static_cast<double>(video.rtt_us.load()) / 1000.0;
    prev = {frames, bytes};
    return s;
}

}  // namespace core::viewer
