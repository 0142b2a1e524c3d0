/*
 * Runs a viewer's session over the signalling connection, with video, text and input carried in
 * encrypted relay frames. After the Hello frame is sent, the capture pipeline starts and one loop
 * serves video units, server messages, commands, outgoing text and a tick. Handlers run one after
 * another inside that loop, so the session's state needs no lock of its own and frames leave in
 * the order they are sealed. A handler that returns an EndNow stops the loop, and its reason
 * travels through the closing steps to the GUI.
 */
#include "core/host/relay_session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/async/race.hpp"
#include "core/extras/session_msg.hpp"
#include "core/host/host_state.hpp"
#include "core/host/session_capture.hpp"
#include "core/host/session_shared.hpp"
#include "core/host/signal_wait.hpp"
#include "core/net/h264_nal.hpp"
#include "core/relay/send_relay_frame.hpp"

namespace core::host {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using proto::relay::RelayFrameKind;
using Clock = core::async::RaceClock;

// The pieces are views into the unit, which must outlive them. A unit of two and a half piece
// lengths gives two VideoPart and a half-length VideoLast; one of exactly two lengths gives a
// VideoPart and a full VideoLast, with no empty piece after it. An empty unit gives no pieces.
std::vector<VideoPiece> cut_video_pieces(std::span<const std::uint8_t> unit) {
    std::vector<VideoPiece> pieces;
    for (std::size_t at = 0; at < unit.size(); at += kRelayVideoPiece) {
        const std::size_t n = std::min(kRelayVideoPiece, unit.size() - at);
        const bool last = at + n == unit.size();
        pieces.push_back({last ? RelayFrameKind::VideoLast : RelayFrameKind::VideoPart, unit.subspan(at, n)});
    }
    return pieces;
}

// Skips to the newest queued unit so that a slow connection does not build up delay. With three
// units waiting behind the one passed in, dropped grows by three and only the last is considered.
// Since later units may refer to a skipped one, nothing passes after a skip until a unit with an
// IDR NAL arrives.
std::optional<core::capture::VideoUnit> RelayVideoGate::admit(core::capture::VideoUnit unit,
                                                              core::capture::VideoUnitReceiver& units,
                                                              std::atomic<bool>& key_frame_wanted) {
    while (auto newer = units.try_recv()) {
        unit = std::move(*newer);
        ++dropped;
        awaiting_key_frame = true;
    }
    if (awaiting_key_frame) {
        if (!core::net::has_idr_nal(unit)) {
            // Asked again for each unit refused here, so the wish stays raised until a key frame
            // gets through. A unit refused this way is not added to dropped.
            key_frame_wanted.store(true);
            return std::nullopt;
        }
        awaiting_key_frame = false;
    }
    return unit;
}

namespace {

// The view borrows the text, which must stay alive until the send has finished.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string signal_text(const core::net::SignalError& e) { return e.display_text(); }

// What ends the loop.
struct EndNow {
    SessionEndReason reason;
};

struct Relay {
    MediaSessionArgs& args;
    const MediaOptions& options;
    proto::relay::RelayCipher receive;
    proto::relay::RelayCipher send;
    asio::any_io_executor ex;
    bool unattended = false;

    SessionCapture capture;
    TextReceiver outbox;
    TextReceiver files;
    std::optional<SessionExtras> extras;
    std::optional<core::input::InputInjector> injector;
    std::uint64_t move_count = 0;

    // Moved forward only by a frame of this session that opens correctly; the tick measures the
    // viewer's silence from it.
    Clock::time_point last_inbound = Clock::now();
    RelayVideoGate gate;
    bool shutdown_requested = false;
    // Cleared when the signalling stream fails or the server has already said Bye, since a
    // farewell would then reach nobody or be redundant.
    bool bye_at_end = true;

    asio::awaitable<core::net::SignalResult<void>> send_frame(RelayFrameKind kind, std::span<const std::uint8_t> payload) {
        const std::string sid = args.session_id;
        co_return co_await core::relay::send_relay_frame(args.sink, send, sid, kind, payload);
    }

    asio::awaitable<std::optional<EndNow>> send_text(const std::string& text) {
        auto r = co_await send_frame(RelayFrameKind::Text, bytes_of(text));
        if (!r) co_return EndNow{end::Text{signal_text(r.error())}};
        co_return std::nullopt;
    }

    // The capture has to start first: the extras work on its settings and outbox. The injector
    // shares the session-wide input hold, so a hold set before the switch to the relay still
    // applies.
    void start_pipeline() {
        auto queues = capture.start(options, args.events);
        outbox = std::move(queues.outbox);
        files = std::move(queues.files);
        extras.emplace(start_session_extras(capture.settings, capture.outbox, unattended,
                                            ExtrasTransport{kRelayMaxText, args.events}, options.monitors));
        injector.emplace();
        injector->hold = args.input_hold;
    }

    asio::awaitable<std::optional<EndNow>> on_unit(core::capture::VideoUnit first) {
        auto unit = gate.admit(std::move(first), capture.units, *capture.key_frame_wanted);
        if (!unit) co_return std::nullopt;
        // All pieces of a unit go out within one turn of the loop, so no text frame can fall
        // between them. A failed send abandons the rest and ends the session.
        for (const VideoPiece& piece : cut_video_pieces(*unit)) {
            auto r = co_await send_frame(piece.kind, piece.bytes);
            if (!r) co_return EndNow{end::Text{signal_text(r.error())}};
        }
        if (auto line = capture.count_sent(unit->size())) {
            send_host_event(args.events, event::Log{fmt::format("relay: {}, dropped {}", *line, gate.dropped)});
            // Reset with each logged line, so the number covers only the time since the line
            // before.
            gate.dropped = 0;
        }
        co_return std::nullopt;
    }

    // A ping is answered with its own timestamp. The viewer's Bye ends the session but leaves
    // bye_at_end set, so the closing messages are still sent.
    asio::awaitable<std::optional<EndNow>> on_text_frame(const base::Bytes& payload) {
        auto msg = parse_channel_msg(payload, *injector, capture.key_frame_wanted, args.events, move_count);
        if (auto* ping = std::get_if<channel::Ping>(&msg)) {
            const std::string pong = core::extras::encode_pong(ping->ts);
            co_return co_await send_text(pong);
        }
        if (std::holds_alternative<channel::Bye>(msg)) co_return EndNow{end::Bye{core::net::DenyReason::UserEnded}};
        if (auto* extra = std::get_if<channel::Extra>(&msg)) handle_extra(*extras, std::move(extra->extra), args.events);
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<EndNow>> on_server(core::net::SignalResult<core::net::ServerMsg> item) {
        if (!item) {
            bye_at_end = false;
            co_return EndNow{end::Text{signal_text(item.error())}};
        }
        if (auto* relay = std::get_if<core::net::server::RelayData>(&*item)) {
            if (relay->session_id != args.session_id) co_return std::nullopt;
            auto frame = proto::relay::open_relay_frame(receive, relay->seq, relay->data);
            // A frame that does not open is ignored and does not count as a sign of life.
            if (!frame) co_return std::nullopt;
            // Noted before the kind is checked, so a frame other than Text also proves that the
            // viewer is there.
            last_inbound = Clock::now();
            if (frame->kind != RelayFrameKind::Text) co_return std::nullopt;
            co_return co_await on_text_frame(frame->payload);
        }
        if (auto* bye = std::get_if<core::net::server::Bye>(&*item)) {
            if (bye->session_id != args.session_id) co_return std::nullopt;
            bye_at_end = false;
            if (bye->reason) co_return EndNow{end::Bye{*bye->reason}};
            co_return EndNow{end::Ended{}};
        }
        if (auto* req = std::get_if<core::net::server::IncomingRequest>(&*item)) {
            // The host serves one viewer at a time, so another request is refused while this
            // session goes on.
            co_await refuse_busy(args.sink, req->session_id);
        }
        co_return std::nullopt;
    }

    std::optional<EndNow> on_command(HostCommand cmd) {
        switch (handle_session_command(std::move(cmd), capture.outbox, capture.file_outbox, capture.file_ids, args.events,
                                       ex, *args.input_hold)) {
            case CommandOutcome::Continue: return std::nullopt;
            case CommandOutcome::End: return EndNow{end::Ended{}};
            // The GUI sees the same ending as for End; the flag reaches the host task through the
            // result and makes it end too.
            case CommandOutcome::Shutdown: shutdown_requested = true; return EndNow{end::Ended{}};
        }
        return std::nullopt;
    }

    asio::awaitable<std::optional<EndNow>> on_outbox_text(std::string text) {
        // A text of exactly kRelayMaxText bytes still goes out. A larger one costs only that
        // message, not the session.
        if (text.size() > kRelayMaxText) {
            send_host_event(args.events, event::Log{"message too large for relay, dropped"});
            co_return std::nullopt;
        }
        co_return co_await send_text(text);
    }

    enum class Source { Capture, Signal, Tick, Command, Files, Outbox };

    // One look at every source in a fresh order.
    asio::awaitable<core::async::Look<EndNow>> look(core::async::Interval& tick) {
        // Each look handles at most one item. The fresh order keeps a source that is always ready,
        // such as video, from starving the others.
        for (const Source source : core::async::shuffled_sources<Source, 6>()) {
            switch (source) {
                case Source::Capture:
                    if (!capture.alive) break;
                    if (auto unit = capture.units.try_recv()) co_return co_await on_unit(std::move(*unit));
                    // Checked only after try_recv found nothing, so queued units are still sent.
                    // The session then goes on without video, and the wait in serve stops watching
                    // this source.
                    if (capture.units.closed()) {
                        capture.alive = false;
                        co_return std::nullopt;
                    }
                    break;
                case Source::Signal:
                    if (auto item = core::net::try_recv_server_msg(args.stream)) co_return co_await on_server(std::move(*item));
                    break;
                case Source::Tick: {
                    const auto now = Clock::now();
                    if (tick.due(now)) {
                        tick.advance(now);
                        // With the default 1 s tick and 10 s limit, a viewer silent for 10.4 s is
                        // noticed at the next tick.
                        if (now - last_inbound > options.timings.viewer_silence) co_return EndNow{end::Text{"viewer silent"}};
                        co_return std::nullopt;
                    }
                    break;
                }
                case Source::Command:
                    if (auto cmd = try_host_command(args.commands)) co_return on_command(std::move(*cmd));
                    break;
                case Source::Files:
                    if (auto text = files.try_recv()) co_return co_await send_text(*text);
                    break;
                case Source::Outbox:
                    if (auto text = outbox.try_recv()) co_return co_await on_outbox_text(std::move(*text));
                    break;
            }
        }
        co_return core::async::Look<EndNow>::nothing_ready();
    }

    asio::awaitable<SessionEndReason> serve() {
        auto tick = core::async::Interval::first_after(options.timings.tick, Clock::now());
        for (;;) {
            auto looked = co_await look(tick);
            if (looked.end) co_return std::move(looked.end->reason);
            // Sleeps only after a look found nothing ready. The wait merely reports readiness and
            // the next look takes the item, so cancelling the waits that lost consumes no message.
            if (!looked.idle) continue;
            co_await (core::async::ready_or_never(capture.units, capture.alive) || core::net::signal_ready(args.stream) ||
                      core::async::sleep_until(tick.next()) || args.commands.wait_ready() || files.wait_ready() ||
                      outbox.wait_ready());
        }
    }

    // Stops the capture before the farewells, which go to the viewer inside the encrypted channel
    // and then to the server. Their failures are ignored because the session is over either way.
    // SessionEnded comes last.
    asio::awaitable<MediaSessionResult> finish(SessionEndReason reason) {
        capture.stop->store(true);
        send_host_event(args.events, event::Log{fmt::format("relay session ended after {}s",
                                                            whole_seconds_since(capture.session_start))});
        if (bye_at_end) {
            const std::string bye = core::extras::encode_control_bye();
            (void)co_await send_frame(RelayFrameKind::Text, bytes_of(bye));
            const std::string sid = args.session_id;
            (void)co_await send_bye(args.sink, sid, core::net::DenyReason::UserEnded);
        }
        send_host_event(args.events, event::SessionEnded{std::move(reason)});
        co_return MediaSessionDone{shutdown_requested};
    }
};

}  // namespace

// A failed Hello is returned as an error before SessionStarted was posted. Later failures become
// the reason in SessionEnded, and the result is then a success. The args and options are held by
// reference and must outlive the call.
asio::awaitable<MediaSessionResult> host_relay_session(proto::relay::RelayCipher receive, MediaSessionArgs& args,
                                                       bool unattended, const MediaOptions& options) {
    send_host_event(args.events, event::Log{"relay mode (443 fallback)"});
    auto ex = co_await asio::this_coro::executor;
    auto send_cipher = proto::relay::new_relay_cipher(args.session_key, proto::relay::PeerRole::Host, args.session_id);
    Relay r{args, options, std::move(receive), std::move(send_cipher), ex, unattended};
    const std::span<const std::uint8_t> empty;
    auto hello = co_await r.send_frame(RelayFrameKind::Hello, empty);
    if (!hello) co_return std::unexpected(core::net::SessionFailure{hello.error()});
    send_host_event(args.events, event::SessionStarted{args.viewer_id});
    r.start_pipeline();
    r.capture.restart_clocks();
    // Counted from the restarted clock, so the time spent starting the pipeline does not use up
    // the viewer's silence allowance.
    r.last_inbound = r.capture.session_start;
    auto reason = co_await r.serve();
    co_return co_await r.finish(std::move(reason));
}

}  // namespace core::host
