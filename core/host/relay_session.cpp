#include "core/host/relay_session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/async/shuffle.hpp"
#include "core/extras/session_msg.hpp"
#include "core/host/host_state.hpp"
#include "core/host/session_shared.hpp"
#include "core/host/signal_wait.hpp"
#include "core/net/h264_nal.hpp"
#include "core/relay/send_relay_frame.hpp"

namespace core::host {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using proto::relay::RelayFrameKind;
using Clock = std::chrono::steady_clock;

std::vector<VideoPiece> cut_video_pieces(std::span<const std::uint8_t> unit) {
    std::vector<VideoPiece> pieces;
    for (std::size_t at = 0; at < unit.size(); at += kRelayVideoPiece) {
        const std::size_t n = std::min(kRelayVideoPiece, unit.size() - at);
        const bool last = at + n == unit.size();
        pieces.push_back({last ? RelayFrameKind::VideoLast : RelayFrameKind::VideoPart, unit.subspan(at, n)});
    }
    return pieces;
}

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
            key_frame_wanted.store(true);
            return std::nullopt;
        }
        awaiting_key_frame = false;
    }
    return unit;
}

namespace {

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

    core::capture::SharedFlag capture_stop = core::capture::make_flag();
    core::capture::SharedFlag key_frame_wanted = core::capture::make_flag();
    core::capture::SharedSettings settings = core::capture::make_session_settings();
    core::capture::VideoUnitReceiver units;
    TextSender outbox_tx;
    TextReceiver outbox;
    TextSender file_tx;
    TextReceiver files;
    FileIds file_ids;
    std::optional<SessionExtras> extras;
    std::optional<core::input::InputInjector> injector;
    std::uint64_t move_count = 0;

    Clock::time_point session_start = Clock::now();
    Clock::time_point last_inbound = session_start;
    Clock::time_point stats_start = session_start;
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
    RelayVideoGate gate;
    bool capture_alive = true;
    bool shutdown_requested = false;
    bool bye_at_end = true;

    asio::awaitable<core::net::SignalResult<void>> send_frame(RelayFrameKind kind, std::span<const std::uint8_t> payload) {
        const std::string sid = args.session_id;
        auto r = co_await core::relay::send_relay_frame(args.sink, send, sid, kind, payload);
        co_return r;
    }

    asio::awaitable<std::optional<EndNow>> send_text(const std::string& text) {
        auto r = co_await send_frame(RelayFrameKind::Text, bytes_of(text));
        if (!r) co_return EndNow{end::Text{signal_text(r.error())}};
        co_return std::nullopt;
    }

    void start_pipeline() {
        auto [units_tx, units_rx] = core::capture::make_video_units();
        units = std::move(units_rx);
        const HostEventSender events = args.events;
        const core::capture::LogSink log = [events](std::string text) { send_host_event(events, event::Log{std::move(text)}); };
        options.start_capture(log, std::move(units_tx), capture_stop, key_frame_wanted, settings);
        std::tie(outbox_tx, outbox) = make_session_outbox();
        std::tie(file_tx, files) = make_file_outbox();
        extras.emplace(start_session_extras(settings, outbox_tx, unattended, options.monitors));
        injector.emplace();
    }
    bool unattended = false;

    asio::awaitable<std::optional<EndNow>> on_unit(core::capture::VideoUnit first) {
        auto unit = gate.admit(std::move(first), units, *key_frame_wanted);
        if (!unit) co_return std::nullopt;
        bytes += unit->size();
        frames += 1;
        for (const VideoPiece& piece : cut_video_pieces(*unit)) {
            auto r = co_await send_frame(piece.kind, piece.bytes);
            if (!r) co_return EndNow{end::Text{signal_text(r.error())}};
        }
        if (Clock::now() - stats_start >= std::chrono::seconds(1)) {
            send_host_event(args.events, event::Log{fmt::format("relay: sent {} frames, {} kbit/s, dropped {}", frames,
                                                                bytes * 8 / 1000, gate.dropped)});
            frames = bytes = gate.dropped = 0;
            stats_start = Clock::now();
        }
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<EndNow>> on_text_frame(const base::Bytes& payload) {
        auto msg = parse_channel_msg(payload, *injector, key_frame_wanted, args.events, move_count);
        if (auto* ping = std::get_if<channel::Ping>(&msg)) {
            const std::string pong = core::extras::encode_pong(ping->ts);
            auto end = co_await send_text(pong);
            co_return end;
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
            if (!frame) co_return std::nullopt;
            last_inbound = Clock::now();
            if (frame->kind != RelayFrameKind::Text) co_return std::nullopt;
            auto end = co_await on_text_frame(frame->payload);
            co_return end;
        }
        if (auto* bye = std::get_if<core::net::server::Bye>(&*item)) {
            if (bye->session_id != args.session_id) co_return std::nullopt;
            bye_at_end = false;
            if (bye->reason) co_return EndNow{end::Bye{*bye->reason}};
            co_return EndNow{end::Ended{}};
        }
        if (auto* req = std::get_if<core::net::server::IncomingRequest>(&*item)) {
            co_await refuse_busy(args.sink, req->session_id);
        }
        co_return std::nullopt;
    }

    std::optional<EndNow> on_command(HostCommand cmd) {
        switch (handle_session_command(std::move(cmd), outbox_tx, file_tx, file_ids, args.events, ex)) {
            case CommandOutcome::Continue: return std::nullopt;
            case CommandOutcome::End: return EndNow{end::Ended{}};
            case CommandOutcome::Shutdown: shutdown_requested = true; return EndNow{end::Ended{}};
        }
        return std::nullopt;
    }

    asio::awaitable<std::optional<EndNow>> on_outbox_text(std::string text) {
        if (text.size() > kRelayMaxText) {
            send_host_event(args.events, event::Log{"message too large for relay, dropped"});
            co_return std::nullopt;
        }
        auto end = co_await send_text(text);
        co_return end;
    }

    // One look at every source in a fresh order; `went` tells whether one of them had something.
    asio::awaitable<std::optional<EndNow>> look(asio::steady_timer& tick, bool& went) {
        went = true;
        for (const int source : core::async::shuffled_order<6>()) {
            switch (source) {
                case 0:
                    if (!capture_alive) break;
                    if (auto unit = units.try_recv()) {
                        auto end = co_await on_unit(std::move(*unit));
                        co_return end;
                    }
                    if (units.closed()) {
                        capture_alive = false;
                        co_return std::nullopt;
                    }
                    break;
                case 1:
                    if (auto item = core::net::try_recv_server_msg(args.stream)) {
                        auto end = co_await on_server(std::move(*item));
                        co_return end;
                    }
                    break;
                case 2:
                    if (timer_expired(tick)) {
                        tick.expires_at(tick.expiry() + options.timings.tick);
                        if (Clock::now() - last_inbound > options.timings.viewer_silence) {
                            co_return EndNow{end::Text{"viewer silent"}};
                        }
                        co_return std::nullopt;
                    }
                    break;
                case 3:
                    if (auto cmd = try_host_command(args.commands)) co_return on_command(std::move(*cmd));
                    break;
                case 4:
                    if (auto text = files.try_recv()) {
                        auto end = co_await send_text(*text);
                        co_return end;
                    }
                    break;
                default:
                    if (auto text = outbox.try_recv()) {
                        auto end = co_await on_outbox_text(std::move(*text));
                        co_return end;
                    }
                    break;
            }
        }
        went = false;
        co_return std::nullopt;
    }

    asio::awaitable<SessionEndReason> serve() {
        asio::steady_timer tick(ex, Clock::now() + options.timings.tick);
        for (;;) {
            bool went = false;
            auto end = co_await look(tick, went);
            if (end) co_return std::move(end->reason);
            if (went) continue;
            // A named operand: GCC 12 frees a conditional's temporary twice inside co_await.
            auto unit_wait = capture_alive ? units.wait_ready() : never_ready();
            co_await (std::move(unit_wait) || core::net::signal_ready(args.stream) || timer_done(tick) ||
                      args.commands.wait_ready() || files.wait_ready() || outbox.wait_ready());
        }
    }

    asio::awaitable<MediaSessionResult> finish(SessionEndReason reason) {
        capture_stop->store(true);
        send_host_event(args.events,
                        event::Log{fmt::format("relay session ended after {}s", whole_seconds_since(session_start))});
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

asio::awaitable<MediaSessionResult> host_relay_session(proto::relay::RelayCipher receive, MediaSessionArgs& args,
                                                       bool unattended, const MediaOptions& options) {
    send_host_event(args.events, event::Log{"relay mode (443 fallback)"});
    auto ex = co_await asio::this_coro::executor;
    auto send_cipher = proto::relay::new_relay_cipher(args.session_key, proto::relay::PeerRole::Host, args.session_id);
    Relay r{args, options, std::move(receive), std::move(send_cipher), ex};
    r.unattended = unattended;
    const std::span<const std::uint8_t> empty;
    auto hello = co_await r.send_frame(RelayFrameKind::Hello, empty);
    if (!hello) co_return std::unexpected(MediaSessionError{hello.error()});
    send_host_event(args.events, event::SessionStarted{args.viewer_id});
    r.start_pipeline();
    r.session_start = r.last_inbound = r.stats_start = Clock::now();
    auto reason = co_await r.serve();
    auto result = co_await r.finish(std::move(reason));
    co_return result;
}

}  // namespace core::host
