/*
 * Runs a viewer session over WebRTC until something ends it. webrtc_session_loop builds a context
 * and a WebRtcLoop, then repeats pass() until one returns an outcome. Each pass handles at most
 * one ready source, or sleeps until a source or timer is ready. The handlers answer nullopt to go
 * on, and leave what they learned in dc_open and disconnected_at for the send and stats steps. At
 * the end the context is torn down first, then an end decided on this side is told to the host and
 * the peer is closed; NoVideo skips both.
 */
#include "core/viewer/webrtc_loop.hpp"

#include <optional>
#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/async/race.hpp"
#include "core/extras/session_msg.hpp"
#include "core/net/channel_drain.hpp"
#include "core/net/text_reassembly.hpp"

namespace core::viewer {

namespace asio = boost::asio;
namespace net = core::net;
namespace ex = core::extras;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = core::async::RaceClock;

namespace {

class PeerAdapter final : public SessionPeer {
public:
    PeerAdapter(std::shared_ptr<net::PeerConnection> pc, net::DataChannel dc) : pc_(std::move(pc)), dc_(std::move(dc)) {}
    core::async::Receiver<net::DataChannelEvent>& channel_events() override { return dc_.events(); }
    std::uint64_t buffered_amount() override { return dc_.buffered_amount(); }
    asio::awaitable<base::Status> send_text(std::string text) override {
        co_return dc_.send_text(text);
    }
    asio::awaitable<void> close() override { co_await pc_->close(); }

private:
    std::shared_ptr<net::PeerConnection> pc_;
    net::DataChannel dc_;
};

struct WebRtcLoop {
    SessionPeer& peer;
    core::async::Receiver<net::PeerState>& states;
    net::SignalConnection& signal;
    const ViewerEventSender& events;
    ViewerCommandReceiver& commands;
    core::record::VideoShared& video;
    const ViewerTimings& timings;
    ViewerContext& ctx;

    // Zero point for ping timestamps and for the no-video and channel-open limits. It must stay
    // above ping and stats, whose initialisers read it, because members are initialised in
    // declaration order.
    Clock::time_point session_clock = Clock::now();
    core::async::Interval ping = core::async::Interval::first_at(timings.ping, session_clock);
    core::async::Interval stats = core::async::Interval::first_at(timings.stats, session_clock);
    StatsSample prev;
    // Time of the last Disconnected report, cleared by Connected; on_stats_tick ends the session
    // when it gets too old.
    std::optional<Clock::time_point> disconnected_at;
    // Gates every send made by the loop. It is never set back, because a channel close ends the
    // session.
    bool dc_open = false;
    bool signal_alive = true;

    std::uint64_t session_us(Clock::time_point now) const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now - session_clock).count());
    }

    // A send whose failure only loses the text.
    asio::awaitable<void> send(std::string text) { (void)co_await peer.send_text(std::move(text)); }

    // Tries the message as control first, and as an extra only when that fails. Control messages
    // other than Pong and Bye are dropped without reaching the extras.
    std::optional<WebRtcOutcome> on_message(const net::DataChannelMessage& m) {
        const std::string_view text(reinterpret_cast<const char*>(m.data.data()), m.data.size());
        if (auto control = ex::decode_control(text)) {
            if (auto* pong = std::get_if<ex::Pong>(&*control)) {
                video.rtt_us.store(ex::pong_round_trip_us(session_us(Clock::now()), pong->ts));
            } else if (std::holds_alternative<ex::Bye>(*control)) {
                return WebRtcOutcome{ViewerEnd{end::Denied{net::DenyReason::UserEnded}}};
            }
            return std::nullopt;
        }
        if (auto extra = ex::decode_extra(text)) handle_viewer_extra(ctx, *extra, events, video);
        return std::nullopt;
    }

    std::optional<WebRtcOutcome> on_channel_event(net::DataChannelEvent e) {
        if (std::holds_alternative<net::DataChannelOpen>(e)) {
            dc_open = true;
            return std::nullopt;
        }
        if (auto* m = std::get_if<net::DataChannelMessage>(&e)) return on_message(*m);
        return WebRtcOutcome{ViewerEnd{end::Failed{"data channel closed"}}};
    }

    // What handle_viewer_command hands back is decided here: input and key-frame requests go to
    // the host, anything else ends the session. A new command kind that it hands back therefore
    // needs a branch of its own.
    asio::awaitable<std::optional<WebRtcOutcome>> on_command(ViewerCommand c) {
        auto back = handle_viewer_command(ctx, std::move(c), events, video);
        if (back) {
            if (auto* input = std::get_if<command::Input>(&*back)) {
                // Input typed before the channel is open is lost, not queued.
                if (dc_open) {
                    std::string text = ex::encode_input_event(input->event);
                    co_await send(std::move(text));
                }
            } else if (std::holds_alternative<command::RequestKeyFrame>(*back)) {
                if (dc_open) {
                    std::string text = ex::encode_idr();
                    co_await send(std::move(text));
                }
            } else {
                co_return WebRtcOutcome{ViewerEnd{end::EndedHere{}}};
            }
        }
        if (commands.closed()) co_return WebRtcOutcome{ViewerEnd{end::EndedHere{}}};
        co_return std::nullopt;
    }

    // Disconnected can heal, so it only starts a clock, which a later Connected clears and a
    // repeated Disconnected restarts. Failed and Closed end the session at once.
    std::optional<WebRtcOutcome> on_state(net::PeerState s) {
        switch (s) {
            case net::PeerState::Connected:
                disconnected_at.reset();
                break;
            case net::PeerState::Disconnected:
                disconnected_at = Clock::now();
                break;
            case net::PeerState::Failed:
            case net::PeerState::Closed:
                return WebRtcOutcome{ViewerEnd{end::Failed{"connection lost"}}};
            default:
                break;
        }
        return std::nullopt;
    }

    // The time limits are tested only here, so an end can come up to about one stats period late.
    // When several are due, the order of the checks decides which end is reported.
    std::optional<WebRtcOutcome> on_stats_tick(Clock::time_point now) {
        take_finished_recording(video, events);
        report_file_burst(ctx, events, now);
        send_viewer_event(events, take_stats(video, prev));
        // Before the no-video check: a decoder that died on the first unit, or never started, is no
        // reason for the relay.
        if (auto failed = decoder_end(video, events)) return WebRtcOutcome{std::move(*failed)};
        if (no_video_due(video.frames_decoded.load(), now - session_clock, timings.no_video)) return NoVideo{};
        if (!dc_open && now - session_clock > timings.channel_open) {
            return WebRtcOutcome{ViewerEnd{end::Failed{"data channel did not open"}}};
        }
        // With a limit of 5 s and Disconnected reported at 20 s, the first tick after 25 s ends
        // the session, unless Connected came in between.
        if (disconnected_at && now - *disconnected_at > timings.disconnected) {
            return WebRtcOutcome{ViewerEnd{end::Failed{"connection lost"}}};
        }
        return std::nullopt;
    }

    // pass() shuffles nine of these, so a new source needs that count raised, a case in the switch
    // and a branch in the final wait. Without the branch it would be noticed only when something
    // else wakes the loop.
    enum class Source { Extras, Files, Recheck, Channel, Command, Ping, Stats, PeerState, Signal };

    // Takes one item from the first ready source and returns, so the next pass polls again with
    // fresh state. The shuffled order keeps a busy source from starving the others. The wait at
    // the end takes no item itself; the next pass does.
    asio::awaitable<std::optional<WebRtcOutcome>> pass() {
        // The file queue sits out while the channel is full; a short timer brings the pass back.
        bool file_part = false;
        std::optional<Clock::time_point> recheck;
        if (dc_open) {
            // At 1,048,575 waiting bytes a file part may go, at 1,048,576 it may not. Extras,
            // input and pings are not held back by this limit.
            file_part = peer.buffered_amount() < kMaxBufferedBytes;
            if (!file_part) recheck = Clock::now() + timings.buffered_recheck;
        }
        const auto now = Clock::now();
        for (const Source source : core::async::shuffled_sources<Source, 9>()) {
            switch (source) {
                case Source::Extras:
                    if (dc_open) {
                        if (auto text = ctx.extras_rx.try_recv()) {
                            co_await send(std::move(*text));
                            co_return std::nullopt;
                        }
                    }
                    break;
                case Source::Files:
                    if (file_part) {
                        if (auto text = ctx.file_rx.try_recv()) {
                            co_await send(std::move(*text));
                            co_return std::nullopt;
                        }
                    }
                    break;
                case Source::Recheck:
                    if (recheck && now >= *recheck) co_return std::nullopt;
                    break;
                case Source::Channel: {
                    auto& dc = peer.channel_events();
                    // Queued events are taken before closed() is looked at, so a Bye that already
                    // arrived still gives its own outcome.
                    if (auto e = dc.try_recv()) co_return on_channel_event(std::move(*e));
                    if (dc.closed()) co_return WebRtcOutcome{ViewerEnd{end::Failed{"data channel closed"}}};
                    break;
                }
                case Source::Command:
                    if (auto c = commands.try_recv()) {
                        ViewerCommand cmd = std::move(*c);
                        co_return co_await on_command(std::move(cmd));
                    }
                    if (commands.closed()) co_return WebRtcOutcome{ViewerEnd{end::EndedHere{}}};
                    break;
                case Source::Ping:
                    if (ping.due(now)) {
                        // Advanced even before the channel opens; otherwise the ping would stay
                        // due and the loop would spin without ever waiting.
                        ping.advance(now);
                        if (dc_open) {
                            std::string ping_text = ex::encode_ping(session_us(now));
                            co_await send(std::move(ping_text));
                            // The flag is cleared only with the channel open, so an earlier
                            // request stays set until it can be sent. Several requests between two
                            // pings become one message.
                            if (video.idr_wanted.exchange(false)) {
                                std::string idr_text = ex::encode_idr();
                                co_await send(std::move(idr_text));
                            }
                        }
                        co_return std::nullopt;
                    }
                    break;
                case Source::Stats:
                    if (stats.due(now)) {
                        stats.advance(now);
                        co_return on_stats_tick(now);
                    }
                    break;
                case Source::PeerState:
                    if (auto s = states.try_recv()) co_return on_state(*s);
                    if (states.closed()) co_return WebRtcOutcome{ViewerEnd{end::Failed{"connection lost"}}};
                    break;
                case Source::Signal:
                    if (signal_alive) {
                        // Everything from the server is dropped here, Bye included; a failed stream
                        // only leaves the race.
                        if (auto item = net::try_recv_server_msg(signal.stream)) {
                            if (!*item) signal_alive = false;
                            co_return std::nullopt;
                        }
                    }
                    break;
            }
        }
        // No branch of the wait reports a draining buffer, so a held-back file queue needs the
        // recheck time to shorten the sleep.
        auto wake = std::min(ping.next(), stats.next());
        if (recheck) wake = std::min(wake, *recheck);
        // The first branch to finish cancels the others. Queues that pass() would not read now get
        // a wait that never ends; otherwise an extra queued before the channel opens would wake
        // the loop again and again.
        co_await (core::async::ready_or_never(ctx.extras_rx, dc_open) || core::async::ready_or_never(ctx.file_rx, file_part) ||
                  peer.channel_events().wait_ready() || commands.wait_ready() || states.wait_ready() ||
                  signal_ready_or_never() || core::async::sleep_until(wake));
        co_return std::nullopt;
    }

    // A failed stream must not finish the race, since pass() no longer reads it and could loop
    // without sleeping.
    asio::awaitable<void> signal_ready_or_never() {
        if (signal_alive) {
            co_await net::signal_ready(signal.stream);
        } else {
            co_await core::async::never();
        }
    }
};

// An end this side decided while the connection still works is told to the host: its session
// would stay busy until it noticed by itself, and the tab's reconnect be refused meanwhile.
bool says_bye(const ViewerEnd& e) {
    if (std::holds_alternative<end::EndedHere>(e)) return true;
    // The text must stay equal to the one made in on_stats_tick, or this end would go out without
    // a bye. A Bye from the host, a lost connection and a closed channel get none.
    return video_path_failed(e) || e == ViewerEnd{end::Failed{"data channel did not open"}};
}

}  // namespace

std::unique_ptr<SessionPeer> make_session_peer(std::shared_ptr<net::PeerConnection> pc, net::DataChannel channel) {
    return std::make_unique<PeerAdapter>(std::move(pc), std::move(channel));
}

bool no_video_due(std::uint64_t frames_decoded, std::chrono::steady_clock::duration since_start,
                  std::chrono::steady_clock::duration limit) {
    return frames_decoded == 0 && since_start > limit;
}

asio::awaitable<WebRtcOutcome> webrtc_session_loop(SessionPeer& peer, core::async::Receiver<net::PeerState>& state_changes,
                                                   net::SignalConnection& signal, const std::string& session_id,
                                                   const ViewerConfig& config, const ViewerEventSender& events,
                                                   ViewerCommandReceiver& commands, core::record::VideoShared& video,
                                                   const ViewerOptions& options) {
    auto executor = co_await asio::this_coro::executor;
    std::optional<WebRtcOutcome> outcome;
    {
        ViewerContext ctx =
            new_viewer_context(config.target_id, executor, net::kMaxDataChannelMessage, events, options.context);
        WebRtcLoop loop{peer, state_changes, signal, events, commands, video, options.timings, ctx};
        while (!outcome) outcome = co_await loop.pass();
        report_file_burst(ctx, events, Clock::now(), true);
        // The context (and its clipboard watcher) goes first.
    }
    // Returns with the peer still open and no bye sent, so closing it is left to the caller.
    if (std::holds_alternative<NoVideo>(*outcome)) co_return *outcome;
    if (says_bye(std::get<ViewerEnd>(*outcome))) {
        // The bye goes out both here and through signalling, because the data channel may never
        // have opened; a failed send is ignored.
        std::string bye = ex::encode_control_bye();
        (void)co_await peer.send_text(std::move(bye));
        // Closing right after the send could drop the bye while it still waits in the channel's
        // buffer.
        co_await net::let_channel_drain([&peer] { return peer.buffered_amount(); });
        co_await send_viewer_bye(signal.sink, session_id, net::DenyReason::UserEnded);
    }
    co_await peer.close();
    co_return *outcome;
}

}  // namespace core::viewer
