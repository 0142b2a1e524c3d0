/*
 * Runs a viewer session in which host and viewer exchange enciphered frames over the signalling
 * connection. viewer_relay_session sends a Hello, waits for the host's Hello, starts a decoder
 * thread and then repeats RelayLoop::pass until a pass returns an end. Incoming video pieces are
 * joined in RelayVideo and handed to the decoder thread through RelayUnitQueue, which refuses a
 * unit instead of making the session wait. Every kind of loss, whether a gap, an oversized unit or
 * a refused one, leads to a key frame request, and units without one are held back until it comes.
 */
#include "core/viewer/relay_session.hpp"

#include <span>
#include <string_view>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/async/race.hpp"
#include "core/extras/session_msg.hpp"
#include "core/net/h264_nal.hpp"
#include "core/relay/send_relay_frame.hpp"
#include "core/viewer/webrtc_loop.hpp"

namespace core::viewer {

namespace asio = boost::asio;
namespace net = core::net;
namespace ex = core::extras;
namespace pr = proto::relay;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = core::async::RaceClock;

// ---- unit queue ----

bool RelayUnitQueue::try_push(std::vector<std::uint8_t> unit) {
    {
        std::lock_guard lock(m_);
        // Refuses at once when full, so a slow decoder cannot hold up the session's coroutine. The
        // refused unit is gone; relay_video_piece turns the false into a key frame request.
        if (closed_ || consumer_gone_ || units_.size() >= capacity_) return false;
        units_.push_back(std::move(unit));
    }
    // Notified after the lock is released, so the woken consumer does not run straight into a held
    // mutex.
    cv_.notify_one();
    return true;
}

// Blocks until there is a unit or the queue is closed. Closing does not discard what is queued:
// with two units left, two more calls return them and the third returns nothing.
std::optional<std::vector<std::uint8_t>> RelayUnitQueue::pop() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return closed_ || !units_.empty(); });
    if (units_.empty()) return std::nullopt;
    auto unit = std::move(units_.front());
    units_.pop_front();
    return unit;
}

void RelayUnitQueue::close() {
    {
        std::lock_guard lock(m_);
        // Set under the mutex so that a consumer which has just tested the condition and is about
        // to sleep cannot miss the change.
        closed_ = true;
    }
    cv_.notify_all();
}

// Called from the consumer's side: later pushes are refused, and units nobody will take are freed
// now instead of with the last owner of the queue.
void RelayUnitQueue::consumer_ended() {
    std::lock_guard lock(m_);
    consumer_gone_ = true;
    units_.clear();
}

// Owns the sink and a share of the queue, so it may outlive the session that started it. It ends
// once the queue is closed and drained.
void decode_thread(core::record::VideoSink sink, std::shared_ptr<RelayUnitQueue> units) {
    while (auto unit = units->pop()) sink.push(*unit);
    units->consumer_ended();
}

// ---- reassembly ----

bool relay_note_gap(RelayVideo& video, std::uint64_t gap) {
    // A non-zero gap spoils the unit being collected, since a lost frame may have been one of its
    // pieces. Dropping then lasts until the next VideoLast, the only point where a new unit is
    // known to begin.
    if (gap == 0) return false;
    video.buffer.clear();
    video.dropping = true;
    return true;
}

// Returns whether the caller should ask for a key frame. For example, with max_unit 100, pieces of
// 60 and 50 bytes reach 110, so the buffer is emptied and the rest of the unit skipped; its
// VideoLast then returns true.
bool relay_video_piece(RelayVideo& video, const pr::RelayFrame& frame, bool gap,
                       std::atomic<std::uint64_t>& video_bytes,
                       const std::function<bool(std::vector<std::uint8_t>)>& offer) {
    bool want_key_frame = gap;
    // Counts what arrived, including pieces that are dropped below.
    video_bytes.fetch_add(frame.payload.size());
    if (!video.dropping) {
        video.buffer.insert(video.buffer.end(), frame.payload.begin(), frame.payload.end());
        if (video.buffer.size() > video.max_unit) {
            video.buffer.clear();
            video.dropping = true;
        }
    }
    // A middle piece asks only when it follows a gap; an oversized unit waits for its last piece
    // before asking.
    if (frame.kind != pr::RelayFrameKind::VideoLast) return want_key_frame;

    std::vector<std::uint8_t> unit = std::move(video.buffer);
    // A moved-from vector has no promised content, so it is cleared before the next unit is
    // collected.
    video.buffer.clear();
    const bool was_dropping = video.dropping;
    video.dropping = false;
    // The next unit will be whole again, but it may be predicted from the one just lost, so units
    // are withheld until one carries an IDR.
    if (was_dropping) {
        video.awaiting_key_frame = true;
        return true;
    }
    // Withheld units do not each send a request; only a reported gap asks again here.
    if (video.awaiting_key_frame && !net::has_idr_nal(unit)) return want_key_frame;
    if (offer(std::move(unit))) {
        video.awaiting_key_frame = false;
        return want_key_frame;
    }
    // A unit the queue refused leaves the same hole in the decoder's references as one lost on the
    // way.
    video.awaiting_key_frame = true;
    return true;
}

// ---- the session ----

namespace {

// Holds references to the session id and the connection, which must outlive it, and one cipher for
// each direction, used for the whole session.
struct RelayLink {
    const std::string& session_id;
    net::SignalConnection& signal;
    pr::RelayCipher send;
    pr::RelayCipher recv;

    // The text is viewed, not copied, until the send completes, so callers keep it in a named
    // local across the co_await.
    asio::awaitable<net::SignalResult<void>> send_text(std::string_view text) {
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        const std::string sid = session_id;
        co_return co_await core::relay::send_relay_frame(signal.sink, send, sid, pr::RelayFrameKind::Text, bytes);
    }
};

bool own(const std::string& session_id, const std::string& of_msg) { return of_msg == session_id; }

// The ends this side decides: the user's, the video path's and a host gone silent. The host is
// told, so that a reconnect finds it free instead of busy until it notices by itself.
bool relay_end_says_bye(const ViewerEnd& e) {
    if (std::holds_alternative<end::EndedHere>(e)) return true;
    // Compared by its text, so this string must stay identical to the one pass() gives for a
    // silent host.
    return video_path_failed(e) || e == ViewerEnd{end::Failed{"host silent"}};
}

// Says it twice: enciphered to the host, then as a signalling message. The first result is ignored
// so that the second is still attempted.
asio::awaitable<void> say_bye(RelayLink& link) {
    const std::string bye = ex::encode_control_bye();
    (void)co_await link.send_text(bye);
    co_await send_viewer_bye(link.signal.sink, link.session_id, net::DenyReason::UserEnded);
}

ViewerEnd bye_end(const std::optional<net::DenyReason>& reason) {
    return end::Denied{reason.value_or(net::DenyReason::UserEnded)};
}

// Waits for the host's Hello. Nothing: it came; otherwise how the session ended.
asio::awaitable<std::optional<ViewerResult<ViewerEnd>>> await_hello(RelayLink& link, ViewerCommandReceiver& commands,
                                                                    Clock::duration limit) {
    enum class Source { Signal, Command, Deadline };
    // Fixed before the loop, so unrelated messages cannot extend the wait.
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // A fresh order each round keeps one busy source from always being looked at first.
        for (const Source source : core::async::shuffled_sources<Source, 3>()) {
            if (source == Source::Signal) {
                auto item = net::try_recv_server_msg(link.signal.stream);
                // An empty item means nothing is waiting; an item holding an error means the
                // connection failed, which ends the wait.
                if (!item) continue;
                if (!*item) co_return viewer_fail(std::move(item->error()));
                if (auto* data = std::get_if<net::server::RelayData>(&**item)) {
                    if (!own(link.session_id, data->session_id)) continue;
                    auto frame = pr::open_relay_frame(link.recv, data->seq, data->data);
                    // Frames that do not open, and any kind other than Hello, are skipped here.
                    if (frame && frame->kind == pr::RelayFrameKind::Hello) co_return std::nullopt;
                } else if (auto* bye = std::get_if<net::server::Bye>(&**item)) {
                    if (own(link.session_id, bye->session_id)) co_return bye_end(bye->reason);
                }
            } else if (source == Source::Command) {
                auto c = commands.try_recv();
                // A closed channel with nothing left in it counts as a disconnect. Other commands
                // taken during this wait are discarded.
                if ((c && std::holds_alternative<command::Disconnect>(*c)) || (!c && commands.closed())) {
                    co_await send_viewer_bye(link.signal.sink, link.session_id, net::DenyReason::UserEnded);
                    co_return ViewerEnd{end::EndedHere{}};
                }
            } else if (Clock::now() >= deadline) {
                co_return ViewerEnd{end::Failed{"host did not answer on the relay"}};
            }
        }
        co_await (net::signal_ready(link.signal.stream) || commands.wait_ready() || core::async::sleep_until(deadline));
    }
}

struct RelayLoop {
    RelayLink& link;
    const ViewerEventSender& events;
    ViewerCommandReceiver& commands;
    core::record::VideoShared& video;
    const ViewerTimings& timings;
    ViewerContext& ctx;
    std::shared_ptr<RelayUnitQueue> units;

    RelayVideo reassembly;
    // Members are initialised in declaration order, so video, timings and session_clock must stay
    // above the members that read them. The shared counter may not start at zero: if it reads 100
    // now and 100 later, this session decoded nothing.
    std::uint64_t frames_at_start = video.frames_decoded.load();
    Clock::time_point session_clock = Clock::now();
    Clock::time_point last_inbound = session_clock;
    // When the first video piece since the Hello came. A host that sends no video at all (its
    // capture could not be opened) keeps its session without a picture; only units that give none
    // end it.
    std::optional<Clock::time_point> first_video_at;
    StatsSample prev;
    core::async::Interval ping = core::async::Interval::first_at(timings.ping, session_clock);
    core::async::Interval stats = core::async::Interval::first_at(timings.stats, session_clock);

    // Both the ping's stamp and the pong's arrival are measured on this clock, so the round trip
    // needs no agreement with the host's clock. An instant 2.5 s into the session gives 2500000.
    std::uint64_t session_us(Clock::time_point now) const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now - session_clock).count());
    }

    // A send whose failure ends the session.
    asio::awaitable<std::optional<ViewerResult<ViewerEnd>>> must_send(std::string_view text) {
        auto sent = co_await link.send_text(text);
        if (!sent) co_return ViewerEnd{end::Failed{sent.error().display_text()}};
        co_return std::nullopt;
    }

    // A failed send is ignored here; sends made through must_send, such as the next ping, do end
    // the session on failure.
    asio::awaitable<void> request_key_frame() {
        const std::string idr = ex::encode_idr();
        (void)co_await link.send_text(idr);
    }

    std::optional<ViewerEnd> on_text(std::string_view text) {
        // Control messages are tried first, and one that is neither a pong nor a bye is consumed
        // without effect. Text that decodes as neither control nor extra is ignored.
        if (auto control = ex::decode_control(text)) {
            if (auto* pong = std::get_if<ex::Pong>(&*control)) {
                video.rtt_us.store(ex::pong_round_trip_us(session_us(Clock::now()), pong->ts));
            } else if (std::holds_alternative<ex::Bye>(*control)) {
                return ViewerEnd{end::Denied{net::DenyReason::UserEnded}};
            }
            return std::nullopt;
        }
        if (auto extra = ex::decode_extra(text)) handle_viewer_extra(ctx, *extra, events, video);
        return std::nullopt;
    }

    asio::awaitable<std::optional<ViewerResult<ViewerEnd>>> on_relay_data(const net::server::RelayData& data) {
        auto frame = pr::open_relay_frame(link.recv, data.seq, data.data);
        // Returns before last_inbound is touched, so data that does not open cannot keep a silent
        // host's session going.
        if (!frame) co_return std::nullopt;
        last_inbound = Clock::now();
        const bool video_piece =
            frame->kind == pr::RelayFrameKind::VideoPart || frame->kind == pr::RelayFrameKind::VideoLast;
        if (video_piece && !first_video_at) first_video_at = last_inbound;
        // Done for every kind of frame, before the switch: a gap noticed on a text frame also
        // spoils the unit in progress. No request goes out then, but the unit's VideoLast will
        // ask.
        const bool gap = relay_note_gap(reassembly, frame->gap);
        switch (frame->kind) {
            case pr::RelayFrameKind::Hello:
                break;
            case pr::RelayFrameKind::Text: {
                const std::string_view text(reinterpret_cast<const char*>(frame->payload.data()),
                                            frame->payload.size());
                if (auto e = on_text(text)) co_return std::move(*e);
                break;
            }
            case pr::RelayFrameKind::VideoPart:
            case pr::RelayFrameKind::VideoLast: {
                auto queue = units;
                const bool want = relay_video_piece(reassembly, *frame, gap, video.video_bytes,
                                                    [queue](std::vector<std::uint8_t> unit) {
                                                        return queue->try_push(std::move(unit));
                                                    });
                if (want) co_await request_key_frame();
                break;
            }
        }
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<ViewerResult<ViewerEnd>>> on_command(ViewerCommand c) {
        auto back = handle_viewer_command(ctx, std::move(c), events, video);
        // What comes back still needs the link: input is sent, a key frame is requested, and
        // anything else ends the session.
        if (back) {
            if (auto* input = std::get_if<command::Input>(&*back)) {
                const std::string text = ex::encode_input_event(input->event);
                auto failed = co_await must_send(text);
                if (failed) co_return failed;
            } else if (std::holds_alternative<command::RequestKeyFrame>(*back)) {
                co_await request_key_frame();
            } else {
                co_return ViewerEnd{end::EndedHere{}};
            }
        }
        if (commands.closed()) co_return ViewerEnd{end::EndedHere{}};
        co_return std::nullopt;
    }

    // One pass: acts on one ready source, else waits until one may be ready.
    enum class Source { Extras, Files, Signal, Command, Ping, Stats };

    asio::awaitable<std::optional<ViewerResult<ViewerEnd>>> pass() {
        // Read once, so ping and stats are judged against the same instant. Each pass handles at
        // most one item and returns, and the new shuffle keeps a busy source from starving the
        // others.
        const auto now = Clock::now();
        for (const Source source : core::async::shuffled_sources<Source, 6>()) {
            switch (source) {
                case Source::Extras:
                    if (auto text = ctx.extras_rx.try_recv()) {
                        // Oversized extras are dropped without ending the session.
                        if (text->size() > kMaxRelayExtraText) co_return std::nullopt;
                        co_return co_await must_send(*text);
                    }
                    break;
                case Source::Files:
                    if (auto text = ctx.file_rx.try_recv()) co_return co_await must_send(*text);
                    break;
                case Source::Signal:
                    if (auto item = net::try_recv_server_msg(link.signal.stream)) {
                        if (!*item) co_return viewer_fail(std::move(item->error()));
                        if (auto* data = std::get_if<net::server::RelayData>(&**item)) {
                            if (own(link.session_id, data->session_id)) co_return co_await on_relay_data(*data);
                        } else if (auto* bye = std::get_if<net::server::Bye>(&**item)) {
                            if (own(link.session_id, bye->session_id)) co_return bye_end(bye->reason);
                        }
                        // A message for another session was still taken from the stream, so the
                        // pass ends here and the next one looks again without waiting.
                        co_return std::nullopt;
                    }
                    break;
                case Source::Command:
                    if (auto c = commands.try_recv()) {
                        ViewerCommand cmd = std::move(*c);
                        co_return co_await on_command(std::move(cmd));
                    }
                    if (commands.closed()) co_return ViewerEnd{end::EndedHere{}};
                    break;
                case Source::Ping:
                    if (ping.due(now)) {
                        ping.advance(now);
                        const std::string text = ex::encode_ping(session_us(now));
                        co_return co_await must_send(text);
                    }
                    break;
                case Source::Stats:
                    // Events and figures go out before the checks, so the last stats are reported
                    // even when this tick ends the session. A decoder failure is tested before
                    // silence and so wins as the reason.
                    if (stats.due(now)) {
                        stats.advance(now);
                        take_finished_recording(video, events);
                        report_file_burst(ctx, events, now);
                        send_viewer_event(events, take_stats(video, prev));
                        if (auto failed = decoder_end(video, events)) co_return std::move(*failed);
                        // Tested only on stats ticks, so the end can come up to about one period
                        // late: with a limit of 10 s and ticks each second, after roughly 10 to 11
                        // s of silence.
                        if (now - last_inbound > timings.host_silent) co_return ViewerEnd{end::Failed{"host silent"}};
                        // As on WebRTC, units that give no picture are no video; here nothing is left to try.
                        if (first_video_at &&
                            no_video_due(video.frames_decoded.load() - frames_at_start, now - *first_video_at,
                                         timings.relay_no_video)) {
                            send_viewer_event(events, event::Log{"relay (443 fallback): nothing decoded of the video that arrived"});
                            co_return ViewerEnd{end::Failed{kNoVideoDecoded}};
                        }
                        co_return std::nullopt;
                    }
                    break;
            }
        }
        // Reached only when no source had anything to do. The timer follows the earlier tick: with
        // ping due in 5 s and stats in 1 s, it wakes after 1 s.
        co_await (ctx.extras_rx.wait_ready() || ctx.file_rx.wait_ready() || net::signal_ready(link.signal.stream) ||
                  commands.wait_ready() || core::async::sleep_until(std::min(ping.next(), stats.next())));
        co_return std::nullopt;
    }
};

}  // namespace

asio::awaitable<ViewerResult<ViewerEnd>> viewer_relay_session(
    std::string session_id, pr::SessionKey key, net::SignalConnection& signal, const ViewerConfig& config,
    const ViewerEventSender& events, ViewerCommandReceiver& commands,
    std::shared_ptr<core::record::VideoShared> video, core::record::SharedFrameCallback on_frame,
    const ViewerOptions& options) {
    // The link refers to this coroutine's own session_id parameter, which lives until the
    // coroutine ends. Both ciphers come from the same key and id and differ by role: one seals as
    // viewer, the other opens what the host sealed.
    RelayLink link{session_id, signal, pr::new_relay_cipher(key, pr::PeerRole::Viewer, session_id),
                   pr::new_relay_cipher(key, pr::PeerRole::Host, session_id)};

    const std::vector<std::uint8_t> empty;
    auto hello = co_await core::relay::send_relay_frame(signal.sink, link.send, session_id, pr::RelayFrameKind::Hello,
                                                        empty);
    // A failure here is returned as an error, whereas a failed send inside the loop becomes a
    // Failed end.
    if (!hello) co_return viewer_fail(std::move(hello.error()));

    auto ended = co_await await_hello(link, commands, options.timings.relay_hello);
    if (ended) co_return std::move(*ended);

    send_viewer_event(events, event::Connected{});
    send_viewer_event(events, event::Log{"relay (443 fallback) connected"});

    auto sink = core::record::VideoSink::create(video, std::move(on_frame));
    if (!sink) {
        core::record::note_decoder_failure(*video, false, sink.error().to_string());
        // Dereferenced without a test because the failure was noted just above; that call must
        // stay first.
        auto failed = *decoder_end(*video, events);
        co_await say_bye(link);
        co_return failed;
    }
    // A failure left in the shared state by an earlier decoder would otherwise end this session at
    // its first stats tick.
    core::record::clear_decoder_failure(*video);
    auto units = std::make_shared<RelayUnitQueue>();
    // Detached so that ending the session does not block the executor on a decoder still at work;
    // the thread holds all it needs by value.
    std::thread(decode_thread, std::move(*sink), units).detach();

    auto executor = co_await asio::this_coro::executor;
    std::optional<ViewerResult<ViewerEnd>> result;
    {
        // Declared before the loop that refers to it, and kept alive through the final report and
        // the bye.
        ViewerContext ctx = new_viewer_context(config.target_id, executor, kMaxRelayExtraText, events, options.context);
        RelayLoop loop{link, events, commands, *video, options.timings, ctx, units};
        while (!result) result = co_await loop.pass();
        report_file_burst(ctx, events, Clock::now(), true);

        // An error result, such as a failed signalling connection, sends no bye; only a proper end
        // is asked whether it needs one.
        if (*result && relay_end_says_bye(**result)) co_await say_bye(link);
    }
    // Wakes the detached thread, which would otherwise wait in pop() for good. Units already
    // queued are still decoded first.
    units->close();
    co_return std::move(*result);
}

}  // namespace core::viewer
