/*
 * Runs one host media session over WebRTC, from the viewer's offer to the goodbye. Session::run
 * goes through setup, the offer wait, connecting and streaming in that order, and a phase either
 * leads to the next or gives the session's result. While streaming, encoded units go from the
 * capture queue into the video track, and a separately spawned session loop serves the data
 * channel and reports its end through a channel. A viewer's relay Hello during connecting or
 * streaming closes the peer connection and continues the session in host_relay_session, with the
 * cipher created after the answer was sent.
 */
#include "core/host/webrtc_session.hpp"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/env.hpp"
#include "core/async/race.hpp"
#include "core/extras/session_msg.hpp"
#include "core/host/host_state.hpp"
#include "core/host/relay_session.hpp"
#include "core/host/session_capture.hpp"
#include "core/host/session_loop.hpp"
#include "core/host/session_shared.hpp"
#include "core/host/signal_wait.hpp"
#include "core/net/channel_drain.hpp"
#include "core/net/peer_connection.hpp"
#include "core/net/sdp_json.hpp"
#include "core/net/text_reassembly.hpp"
#include "proto/relay/mac.hpp"

namespace core::host {

namespace asio = boost::asio;
namespace net = core::net;
using namespace asio::experimental::awaitable_operators;
using Clock = core::async::RaceClock;
using proto::relay::PeerRole;

namespace {

// The viewer's data channel as the loop uses it.
class WebRtcChannel final : public SessionDataChannel {
public:
    // Takes the channel over by move; events() hands out a reference into it, so this object has
    // to outlive its readers.
    explicit WebRtcChannel(net::DataChannel dc) : dc_(std::move(dc)) {}
    std::uint64_t buffered_amount() const override { return dc_.buffered_amount(); }
    core::async::Receiver<net::DataChannelEvent>& events() override { return dc_.events(); }
    asio::awaitable<base::Status> send_text(std::string text) override {
        co_return dc_.send_text(text);
    }

private:
    net::DataChannel dc_;
};

// The viewer's first data channel, within `limit`; `timed_out` says why there was none.
class WebRtcChannelSource final : public DataChannelSource {
public:
    // The limit counts from construction, not from the call of first(): with a limit of 10 s and a
    // call 4 s later, 6 s are left to wait.
    WebRtcChannelSource(core::async::Receiver<net::DataChannel> rx, Clock::duration limit,
                        std::shared_ptr<std::atomic<bool>> timed_out)
        : rx_(std::move(rx)), deadline_(Clock::now() + limit), timed_out_(std::move(timed_out)) {}
    asio::awaitable<DataChannelPtr> first() override {
        for (;;) {
            // A queued channel is taken before closure and deadline are looked at, so one that
            // arrived just in time still counts even if this coroutine wakes late.
            if (auto dc = rx_.try_recv()) co_return std::make_shared<WebRtcChannel>(std::move(*dc));
            if (rx_.closed()) co_return nullptr;
            if (Clock::now() >= deadline_) {
                // Set before the nullptr is returned, so the flag is already true when the session
                // sees the loop end. The closed-channel return above leaves it false, which keeps
                // the two causes apart.
                timed_out_->store(true);
                co_return nullptr;
            }
            co_await (rx_.wait_ready() || core::async::sleep_until(deadline_));
        }
    }

private:
    core::async::Receiver<net::DataChannel> rx_;
    Clock::time_point deadline_;
    std::shared_ptr<std::atomic<bool>> timed_out_;
};

// Texts and base errors are both carried as base::Error, while a SignalError keeps its own type in
// SessionFailure, so the result still shows whether the signalling connection was what failed.
MediaSessionResult session_error(std::string text) { return std::unexpected(net::SessionFailure{base::Error(std::move(text))}); }
MediaSessionResult session_error(base::Error e) { return std::unexpected(net::SessionFailure{std::move(e)}); }
MediaSessionResult session_error(net::SignalError e) { return std::unexpected(net::SessionFailure{std::move(e)}); }

// The reason is optional in the message; a bye without one is reported as a plain Ended.
SessionEndReason from_bye(const net::server::Bye& bye) {
    if (bye.reason) return end::Bye{*bye.reason};
    return end::Ended{};
}

// A step of a phase: go on waiting, or the session's result.
using Outcome = std::optional<MediaSessionResult>;

// Holds what the phases share. It keeps references to the arguments and options, so both must
// outlive run(). One coroutine drives all the phases, which is why the flags below need no lock.
struct Session {
    MediaSessionArgs& args;
    const MediaOptions& options;
    asio::any_io_executor ex;
    bool unattended = false;

    std::shared_ptr<net::PeerConnection> pc;
    std::optional<net::LocalVideoTrack> track;
    core::async::Receiver<net::GatheringDone> gathered;
    core::async::Receiver<net::PeerState> states;
    core::async::Receiver<net::DataChannel> data_channels;
    // Empty until the answer has been sent. is_hello() refuses every frame while it is empty, so a
    // switch to the relay, which moves the cipher out, implies that it is set.
    std::optional<proto::relay::RelayCipher> receive;

    // Once false it stays false for this session: the stream is no longer read or waited on, and
    // finish() leaves out the bye to the server.
    bool signalling_alive = true;
    bool connect_failed = false;  // the connection failed or closed before it was up
    bool shutdown_requested = false;
    // Set when a Hello arrives while streaming; finish() reads it to choose between the relay and
    // the normal goodbye.
    bool relay_requested = false;

    void post(HostEvent e) const { send_host_event(args.events, std::move(e)); }

    // Sends bye "user_ended"; then `done`, or the send's error.
    asio::awaitable<MediaSessionResult> bye_then(MediaSessionResult done) {
        const std::string sid = args.session_id;
        auto sent = co_await send_bye(args.sink, sid, net::DenyReason::UserEnded);
        if (!sent) co_return session_error(sent.error());
        co_return done;
    }

    asio::awaitable<void> close_pc() { co_await pc->close(); }

    // The session goes on over WebRTC without server messages; the host task registers again.
    void lose_signalling(const net::SignalError& e) {
        // Cleared together with the report, and the callers read the stream only while the flag is
        // set, so the callback, which may be empty, runs once at most.
        signalling_alive = false;
        if (args.signalling_lost) args.signalling_lost(e.display_text());
    }

    // Whether a relay frame of this session opens as the viewer's Hello.
    bool is_hello(const net::server::RelayData& relay) {
        // Frames for another session are turned away before decryption. One that does not open
        // under the viewer's key, or opens as another kind, also gives false, and the callers then
        // drop it.
        if (relay.session_id != args.session_id || !receive) return false;
        auto frame = proto::relay::open_relay_frame(*receive, relay.seq, relay.data);
        return frame && frame->kind == proto::relay::RelayFrameKind::Hello;
    }

    // --- setup ---

    base::Status setup() {
        // The senders go to the peer connection and the receivers stay here, so its reports arrive
        // as queue items that the phases take in their own coroutine.
        auto [g_tx, g_rx] = core::async::make_channel<net::GatheringDone>();
        auto [s_tx, s_rx] = core::async::make_channel<net::PeerState>();
        auto [d_tx, d_rx] = core::async::make_channel<net::DataChannel>();
        gathered = std::move(g_rx);
        states = std::move(s_rx);
        data_channels = std::move(d_rx);
        auto video = std::make_shared<core::record::VideoShared>();
        std::optional<core::async::Sender<net::DataChannel>> dcs{std::move(d_tx)};
        // Left empty: the host sends video and has no use for incoming frames.
        core::record::SharedFrameCallback no_frames;
        auto built = net::build_peer_connection(std::move(g_tx), std::move(s_tx), std::move(video), std::move(dcs),
                                                std::move(no_frames));
        if (!built) return std::unexpected(built.error());
        pc = *built;
        auto t = pc->add_video_track("tavrune-video", "tavrune-stream");
        if (!t) return std::unexpected(t.error());
        track = std::move(*t);
        return base::ok();
    }

    // --- offer wait ---

    // The answer to a verified offer; an error ends the session.
    asio::awaitable<Outcome> answer(const net::server::SdpOffer& offer) {
        const auto& key = args.session_key;
        // Checked before the SDP is decoded or reaches the peer connection. The session id, the
        // viewer's role and the kind Offer enter the check along with the text, so a MAC made for
        // another session or for an answer does not match.
        if (!proto::relay::verify_sdp_mac(key, PeerRole::Viewer, args.session_id, proto::relay::SdpKind::Offer, offer.sdp,
                                          offer.mac)) {
            co_return co_await bye_then(session_error("offer MAC invalid"));
        }
        // The MAC covers the SDP text, so a fingerprint inside it ties the DTLS certificate to the
        // session key. Without one, the valid MAC would say nothing about who is at the other end
        // of the DTLS handshake.
        if (!proto::relay::has_sha256_fingerprint(offer.sdp)) {
            co_return co_await bye_then(session_error("offer has no sha-256 DTLS fingerprint"));
        }
        auto remote = net::decode_session_description(offer.sdp);
        if (!remote) co_return session_error(remote.error());
        // The result has two layers, here and in the next two steps: an empty optional means that
        // the time ran out, while a filled one holds the step's own success or error. The outer
        // layer has to be tested first.
        auto set_remote = co_await within([&] { return pc->set_remote_description(std::move(*remote)); });
        if (!set_remote) co_return co_await failed_step("setting the offer timed out");
        if (!*set_remote) co_return session_error(set_remote->error());
        auto created = co_await within([&] { return pc->create_answer(); });
        if (!created) co_return co_await failed_step("creating the answer timed out");
        if (!*created) co_return session_error(created->error());
        auto set_local = co_await within([&] { return pc->set_local_description(std::move(**created)); });
        if (!set_local) co_return co_await failed_step("setting the answer timed out");
        if (!*set_local) co_return session_error(set_local->error());
        // Stays false when gathering finished; wait_gathered() sets it when it gave up waiting. It
        // decides below how a missing local description is reported and whether the early answer
        // is logged.
        bool at_bound = false;
        auto stopped = co_await wait_gathered(at_bound);
        if (stopped) co_return stopped;
        auto local = pc->local_description();
        if (!local && at_bound) co_return co_await failed_step("ICE gathering did not complete");
        if (!local) co_return session_error("no local desc");
        if (at_bound) post(event::Log{"ICE gathering not complete at its bound; the answer goes with the candidates gathered so far"});
        net::dump_local_candidates(local->sdp, [this](std::string line) { post(event::Log{std::move(line)}); });
        std::string sdp = net::encode_session_description(*local);
        // Computed over the encoded text exactly as it is sent, and before that text is moved into
        // the message. Any change to the encoding after this point would invalidate the MAC.
        std::string mac = proto::relay::sdp_mac(key, PeerRole::Host, args.session_id, proto::relay::SdpKind::Answer, sdp);
        const net::ClientMsg msg{net::client::SdpAnswer{args.session_id, std::move(sdp), std::move(mac)}};
        auto sent = co_await net::send_client_msg(args.sink, msg);
        if (!sent) co_return session_error(sent.error());
        // Made for the viewer's direction, since it opens frames that the viewer sent.
        receive = proto::relay::new_relay_cipher(key, PeerRole::Viewer, args.session_id);
        co_return std::nullopt;
    }

    // The step `start` begins, or nothing once the peer step's bound has passed (the stack's
    // reply is then dropped).
    template <class Start, class T = typename std::invoke_result_t<Start>::value_type>
    asio::awaitable<std::optional<T>> within(Start start) {
        // Both operands are named before the race. The one that finishes first decides the index,
        // 0 for the step and 1 for the bound, and the operator cancels the other.
        auto op = start();
        auto bound = core::async::sleep_until(Clock::now() + options.timings.peer_step_wait);
        auto r = co_await (std::move(op) || std::move(bound));
        if (r.index() == 0) co_return std::optional<T>(std::get<0>(std::move(r)));
        co_return std::nullopt;
    }

    // A step of the peer connection that never finished: the viewer gets the bye.
    asio::awaitable<Outcome> failed_step(std::string text) {
        co_await close_pc();
        co_return co_await bye_then(session_error(std::move(text)));
    }

    // Waits for ICE gathering. The viewer's bye and the host's own EndSession or Shutdown end the
    // session; other viewers are refused busy. nullopt: on to the answer, with every candidate or,
    // once the bound has passed (`at_bound`), with those gathered so far: a STUN or TURN server
    // that never answers keeps the stack gathering for many seconds, and the relay can still
    // carry the session.
    asio::awaitable<Outcome> wait_gathered(bool& at_bound) {
        const auto deadline = Clock::now() + options.timings.gathering_wait;
        for (;;) {
            // A closed channel counts as finished, because no further report can come; answer()
            // then looks at whether there is a local description.
            if (gathered.try_recv() || gathered.closed()) co_return std::nullopt;
            if (Clock::now() >= deadline) {
                at_bound = true;
                co_return std::nullopt;
            }
            if (auto cmd = try_host_command(args.commands)) {
                const bool shutdown = std::holds_alternative<command::Shutdown>(*cmd);
                if (shutdown || std::holds_alternative<command::EndSession>(*cmd)) {
                    co_await close_pc();
                    co_return co_await bye_then(MediaSessionDone{shutdown});
                }
                // Other commands are taken and dropped. Going round again, rather than waiting,
                // works off whatever else is queued.
                continue;
            }
            if (auto item = net::try_recv_server_msg(args.stream)) {
                if (!*item) {
                    // Here a signalling failure ends the session, unlike in the later phases: the
                    // answer has not gone out yet, and it can only travel over this connection.
                    co_await close_pc();
                    co_return session_error(item->error());
                }
                if (auto* bye = std::get_if<net::server::Bye>(&**item); bye && bye->session_id == args.session_id) {
                    co_await close_pc();
                    post(event::SessionEnded{from_bye(*bye)});
                    co_return MediaSessionDone{false};
                }
                if (auto* req = std::get_if<net::server::IncomingRequest>(&**item)) co_await refuse_busy(args.sink, req->session_id);
                // Messages of other kinds, and a bye for another session, are consumed without
                // effect.
                continue;
            }
            auto signal_wait = net::signal_ready(args.stream);
            co_await (gathered.wait_ready() || core::async::sleep_until(deadline) || args.commands.wait_ready() ||
                      std::move(signal_wait));
        }
    }

    // nullopt: the answer went out, on to connecting.
    asio::awaitable<Outcome> offer_wait() {
        for (;;) {
            // One item per pass: the viewer's bye, EndSession, Shutdown, an offer, a signalling
            // failure or the timer leaves this loop, and other items are passed over.
            auto got = co_await select_signal_or_command(args.stream, args.commands, options.timings.offer_wait);
            if (std::holds_alternative<TimerExpired>(got)) co_return co_await bye_then(session_error("viewer never sent an offer"));
            if (auto* cmd = std::get_if<HostCommand>(&got)) {
                if (std::holds_alternative<command::EndSession>(*cmd)) co_return co_await bye_then(MediaSessionDone{false});
                if (std::holds_alternative<command::Shutdown>(*cmd)) co_return co_await bye_then(MediaSessionDone{true});
                continue;
            }
            auto& item = std::get<net::SignalResult<net::ServerMsg>>(got);
            if (!item) co_return session_error(item.error());
            if (auto* bye = std::get_if<net::server::Bye>(&*item); bye && bye->session_id == args.session_id) {
                post(event::SessionEnded{from_bye(*bye)});
                co_return MediaSessionDone{false};
            }
            // The offer is a reference into `got`, which stays in this frame while answer() runs.
            if (auto* offer = std::get_if<net::server::SdpOffer>(&*item)) co_return co_await answer(*offer);
        }
    }

    // --- connecting ---

    // What connecting ended in.
    enum class Next { Stream, Relay };

    asio::awaitable<std::variant<Next, MediaSessionResult>> ended_with(std::string text) {
        co_await close_pc();
        post(event::SessionEnded{end::Text{std::move(text)}});
        co_return MediaSessionResult{MediaSessionDone{false}};
    }

    // The number of sources is repeated in the shuffle of look_connecting(), so the two have to
    // change together.
    enum class ConnectingSource { Signal, PeerState, Deadline, Command };
    using Connected = std::variant<Next, MediaSessionResult>;

    // One look at the four sources.
    asio::awaitable<core::async::Look<Connected>> look_connecting(Clock::time_point deadline) {
        using Source = ConnectingSource;
        // Takes one item at most per look. nullopt means that something was consumed and the
        // caller should look again at once; nothing_ready() at the end tells it to sleep.
        for (const Source source : core::async::shuffled_sources<Source, 4>()) {
            switch (source) {
                case Source::Signal: {
                    if (!signalling_alive) break;
                    auto item = net::try_recv_server_msg(args.stream);
                    if (!item) break;
                    if (!*item) {
                        // Not fatal in this phase: the answer is out, and the peer connection can
                        // still come up without the server.
                        lose_signalling(item->error());
                        co_return std::nullopt;
                    }
                    // The viewer has chosen the relay. This Hello is used up here; the relay
                    // session gets the cipher but not the frame.
                    if (auto* relay = std::get_if<net::server::RelayData>(&**item); relay && is_hello(*relay)) {
                        co_return Next::Relay;
                    }
                    if (auto* bye = std::get_if<net::server::Bye>(&**item); bye && bye->session_id == args.session_id) {
                        co_await close_pc();
                        post(event::SessionEnded{from_bye(*bye)});
                        co_return MediaSessionResult{MediaSessionDone{false}};
                    }
                    co_return std::nullopt;
                }
                case Source::PeerState: {
                    // After a failure the reports are no longer read, so the log line below
                    // appears once and a later report cannot bring the attempt back.
                    if (connect_failed) break;
                    auto s = states.try_recv();
                    // An empty result has two meanings: nothing yet, which leaves the source, or
                    // the end of the reports, which goes on as nullopt and which ends_connecting()
                    // counts as a failure.
                    if (!s && !states.closed()) break;
                    if (s && *s == net::PeerState::Connected) co_return Next::Stream;
                    // The viewer takes a failed connection to the relay: its Hello is waited for
                    // (until the connect timer), not the end of the session.
                    if (ends_connecting(s)) {
                        connect_failed = true;
                        post(event::Log{"connection failed before it was up; waiting for the viewer on the relay"});
                    }
                    co_return std::nullopt;
                }
                case Source::Deadline:
                    if (Clock::now() >= deadline) {
                        // The text depends on what happened before. If Failed was reported 2 s
                        // into the wait and no Hello followed, the deadline gives "connection
                        // failed"; if no failure was reported, it gives "connection timed out".
                        co_return co_await ended_with(connect_failed ? "connection failed" : "connection timed out");
                    }
                    break;
                case Source::Command: {
                    auto cmd = try_host_command(args.commands);
                    if (!cmd) break;
                    const bool shutdown = std::holds_alternative<command::Shutdown>(*cmd);
                    // Chat, files and other commands have no data channel to go to yet, so they
                    // are dropped.
                    if (!shutdown && !std::holds_alternative<command::EndSession>(*cmd)) co_return std::nullopt;
                    const std::string sid = args.session_id;
                    auto sent = co_await send_bye(args.sink, sid, net::DenyReason::UserEnded);
                    if (!sent) co_return session_error(sent.error());
                    co_await close_pc();
                    post(event::SessionEnded{end::Ended{}});
                    co_return MediaSessionResult{MediaSessionDone{shutdown}};
                }
            }
        }
        co_return core::async::Look<Connected>::nothing_ready();
    }

    asio::awaitable<Connected> connecting() {
        // Fixed once for the whole phase; neither messages nor a failed connection move it.
        const auto deadline = Clock::now() + options.timings.connect_wait;
        for (;;) {
            auto looked = co_await look_connecting(deadline);
            if (looked.end) co_return std::move(*looked.end);
            // Sleeping is allowed only after a look that found nothing, since one look handles one
            // item and more may be queued.
            if (!looked.idle) continue;
            // A named operand: GCC 12 frees a conditional's temporary twice inside co_await.
            auto signal_wait = signalling_alive ? net::signal_ready(args.stream) : core::async::never();
            // A source that is finished has to be replaced by a wait that never completes. A
            // closed receiver is ready at once, and waiting on it would turn this loop into a busy
            // one.
            co_await (std::move(signal_wait) || core::async::ready_or_never(states, !connect_failed) ||
                      core::async::sleep_until(deadline) || args.commands.wait_ready());
        }
    }

    // --- streaming ---

    struct Streaming {
        // Lives in run()'s frame from the start of streaming to the end of finish(). The slot and
        // the timeout flag are shared pointers because the separately spawned loop holds them too
        // and may run on after this object is gone.
        SessionCapture capture;
        EndReasonReceiver loop_end;
        SharedDataChannelSlot slot = std::make_shared<DataChannelSlot>();
        LoopAbortSender abort_loop;
        ConnectionWatch watch;
        std::shared_ptr<std::atomic<bool>> channel_timed_out = std::make_shared<std::atomic<bool>>(false);
    };

    // Starts capture and the session loop.
    void start_streaming(Streaming& st) {
        post(event::SessionStarted{args.viewer_id});
        // Runs detached, so its callback copies the event sender instead of capturing `this`,
        // which may be gone when a line is posted.
        asio::co_spawn(ex,
                       net::log_selected_pair(pc, [events = args.events](std::string line) {
                           send_host_event(events, event::Log{std::move(line)});
                       }),
                       asio::detached);
        // Comes before the loop arguments are built, because those take the settings and the
        // outbox from the capture and the receiving ends from `queues`.
        auto queues = st.capture.start(options, args.events);
        auto [end_tx, end_rx] = make_loop_end_reason();
        auto [abort_tx, abort_rx] = make_loop_abort();
        core::input::InputInjector injector;
        // The same hold that the command handling uses, so the user's answer to a record consent
        // ends it for the injector of this loop too.
        injector.hold = args.input_hold;
        st.loop_end = std::move(end_rx);
        st.abort_loop = std::move(abort_tx);
        // Everything the loop needs is moved or shared into this value, as the loop runs on its
        // own. The data channel receiver moves as well, so from here on the loop's source is its
        // sole reader.
        SessionLoopArgs loop{start_session_extras(st.capture.settings, st.capture.outbox, unattended,
                                                  ExtrasTransport{net::kMaxDataChannelMessage, args.events},
                                                  options.monitors),
                             std::make_unique<WebRtcChannelSource>(std::move(data_channels), options.timings.channel_wait,
                                                                   st.channel_timed_out),
                             st.slot,
                             std::move(queues.outbox),
                             std::move(queues.files),
                             std::move(injector),
                             st.capture.key_frame_wanted,
                             args.events,
                             std::move(end_tx),
                             std::move(abort_rx)};
        asio::co_spawn(ex, host_session_loop(std::move(loop)), asio::detached);
        st.capture.restart_clocks();
    }

    // An end reason once the session should end; an error for a failed sample write.
    using StreamEnd = std::variant<SessionEndReason, base::Error>;
    using StreamStep = std::optional<StreamEnd>;

    StreamStep on_unit(Streaming& st, const core::capture::VideoUnit& unit) {
        // A unit that could not be written ends the streaming with the error; one that was written
        // is counted, and the count now and then gives a line for the log.
        auto written = track->write_sample(unit, kSampleDuration);
        if (!written) return written.error();
        if (auto line = st.capture.count_sent(unit.size())) post(event::Log{std::move(*line)});
        return std::nullopt;
    }

    StreamStep on_state(Streaming& st, std::optional<net::PeerState> s) {
        // The watch remembers when "disconnected" was reported, so a brief drop passes here and is
        // judged later by the tick.
        if (!st.watch.on_state(s, Clock::now())) return SessionEndReason{end::Text{"connection lost"}};
        return std::nullopt;
    }

    asio::awaitable<StreamStep> on_server(net::SignalResult<net::ServerMsg> item) {
        if (!item) {
            // The stream goes on: video and the data channel do not pass through the server.
            lose_signalling(item.error());
            co_return std::nullopt;
        }
        // The flag sends finish() to the relay, so the Ended given here merely stops the streaming
        // loop and is not posted as the session's end.
        if (auto* relay = std::get_if<net::server::RelayData>(&*item); relay && is_hello(*relay)) {
            relay_requested = true;
            co_return SessionEndReason{end::Ended{}};
        }
        if (auto* req = std::get_if<net::server::IncomingRequest>(&*item)) co_await refuse_busy(args.sink, req->session_id);
        // Everything else is dropped, a Bye included; in this phase the session ends through the
        // loop, the peer state, the tick or a command.
        co_return std::nullopt;
    }

    enum class StreamingSource { Capture, LoopEnd, PeerState, Tick, Command, Signal };

    asio::awaitable<core::async::Look<StreamEnd>> look_streaming(Streaming& st, core::async::Interval& tick) {
        using Source = StreamingSource;
        SessionCapture& cap = st.capture;
        for (const Source source : core::async::shuffled_sources<Source, 6>()) {
            switch (source) {
                case Source::Capture:
                    if (!cap.alive) break;
                    if (auto unit = cap.units.try_recv()) co_return on_unit(st, *unit);
                    if (cap.units.closed()) {
                        // The end of the capture does not end the session: the data channel goes
                        // on without video. The flag takes the closed queue out of later looks and
                        // waits.
                        cap.alive = false;
                        co_return std::nullopt;
                    }
                    break;
                case Source::LoopEnd:
                    // A reason that was sent is read before the closure is considered; otherwise a
                    // loop that reported and then finished could lose its reason.
                    if (auto reason = st.loop_end.try_recv()) co_return SessionEndReason{std::move(*reason)};
                    if (st.loop_end.closed()) {
                        // The loop ended without a reason. The flag set by its channel source
                        // tells a data channel that never opened from any other end.
                        if (st.channel_timed_out->load()) co_return SessionEndReason{end::Text{"data channel did not open"}};
                        co_return SessionEndReason{end::Ended{}};
                    }
                    break;
                case Source::PeerState:
                    if (auto s = states.try_recv()) co_return on_state(st, s);
                    if (states.closed()) co_return on_state(st, std::nullopt);
                    break;
                case Source::Tick: {
                    // Needed because silence sends no report: after a single "disconnected",
                    // nothing but the passing of time can show that the limit is exceeded.
                    const auto now = Clock::now();
                    if (tick.due(now)) {
                        tick.advance(now);
                        if (st.watch.lost_at(now, options.timings.disconnected_limit)) {
                            co_return SessionEndReason{end::Text{"connection lost"}};
                        }
                        co_return std::nullopt;
                    }
                    break;
                }
                case Source::Command:
                    if (auto cmd = try_host_command(args.commands)) {
                        // Both ending outcomes give the same reason to the outside; the difference
                        // travels in shutdown_requested, which finish() puts into the result.
                        switch (handle_session_command(std::move(*cmd), cap.outbox, cap.file_outbox, cap.file_ids, args.events,
                                                       ex, *args.input_hold)) {
                            case CommandOutcome::Continue: co_return std::nullopt;
                            case CommandOutcome::End: co_return SessionEndReason{end::Ended{}};
                            case CommandOutcome::Shutdown:
                                shutdown_requested = true;
                                co_return SessionEndReason{end::Ended{}};
                        }
                    }
                    break;
                case Source::Signal:
                    // After the loss the stream is left alone, as the host task may already be
                    // registering anew on another connection.
                    if (!signalling_alive) break;
                    if (auto item = net::try_recv_server_msg(args.stream)) co_return co_await on_server(std::move(*item));
                    break;
            }
        }
        co_return core::async::Look<StreamEnd>::nothing_ready();
    }

    asio::awaitable<StreamEnd> stream(Streaming& st) {
        // Created before the loop, so a busy capture queue does not push the next tick back.
        auto tick = core::async::Interval::first_after(options.timings.tick, Clock::now());
        for (;;) {
            auto looked = co_await look_streaming(st, tick);
            if (looked.end) co_return std::move(*looked.end);
            if (!looked.idle) continue;
            // A named operand: GCC 12 frees a conditional's temporary twice inside co_await.
            auto signal_wait = signalling_alive ? net::signal_ready(args.stream) : core::async::never();
            // The receivers for the loop's end and the peer state need no such guard as the
            // capture queue: their closure ends the streaming in the next look.
            co_await (core::async::ready_or_never(st.capture.units, st.capture.alive) || st.loop_end.wait_ready() ||
                      states.wait_ready() || core::async::sleep_until(tick.next()) || args.commands.wait_ready() ||
                      std::move(signal_wait));
        }
    }

    asio::awaitable<MediaSessionResult> to_relay() {
        co_await close_pc();
        // The cipher is there, because connecting gives Relay only after is_hello() opened a frame
        // with it.
        co_return co_await host_relay_session(std::move(*receive), args, unattended, options);
    }

    asio::awaitable<MediaSessionResult> finish(Streaming& st, SessionEndReason reason) {
        // Raised first on both ways out, so that capture can wind down while the steps below are
        // still waiting.
        st.capture.stop->store(true);
        if (relay_requested) {
            post(event::Log{"viewer switched to relay (no video over WebRTC)"});
            // The order matters: the peer connection closes and the loop is told to stop before
            // the pause, which gives both time to let go before the relay session starts with the
            // same arguments. No SessionEnded is posted, as the session goes on there.
            co_await close_pc();
            st.abort_loop.reset();
            co_await core::async::sleep_until(Clock::now() + options.timings.relay_pause);
            co_return co_await host_relay_session(std::move(*receive), args, unattended, options);
        }
        post(event::Log{fmt::format("session ended after {}s", whole_seconds_since(st.capture.session_start))});
        // Empty when the viewer never opened a data channel. The drain has to come before
        // close_pc(), or the bye just queued could be lost with the connection. A failed send is
        // ignored, since the session is ending anyway.
        if (auto dc = st.slot->get()) {
            const std::string bye = core::extras::encode_control_bye();
            (void)co_await dc->send_text(bye);
            co_await net::let_channel_drain([&dc] { return dc->buffered_amount(); });
        }
        // Skipped after a loss, when this connection can carry nothing more. A failure here does
        // not change the result either.
        if (signalling_alive) {
            const std::string sid = args.session_id;
            (void)co_await send_bye(args.sink, sid, net::DenyReason::UserEnded);
        }
        co_await close_pc();
        st.abort_loop.reset();
        // Posted last, once the connection is closed and the loop has been told to stop.
        post(event::SessionEnded{std::move(reason)});
        co_return MediaSessionDone{shutdown_requested};
    }

    asio::awaitable<MediaSessionResult> run() {
        // Read once, so the whole session, a later relay part included, works with the same value
        // even if the password setting changes meanwhile.
        unattended = args.state.password_is_permanent();
        if (auto built = setup(); !built) co_return session_error(built.error());
        auto offered = co_await offer_wait();
        // A filled Outcome is the session's end; an empty one means that the answer went out.
        if (offered) co_return std::move(*offered);
        auto next = co_await connecting();
        if (auto* done = std::get_if<MediaSessionResult>(&next)) co_return std::move(*done);
        if (std::get<Next>(next) == Next::Relay) co_return co_await to_relay();
        // Created only now, so a session that ends earlier or goes straight to the relay starts no
        // capture here.
        Streaming st;
        start_streaming(st);
        auto ended = co_await stream(st);
        if (auto* err = std::get_if<base::Error>(&ended)) co_return session_error(std::move(*err));
        co_return co_await finish(st, std::get<SessionEndReason>(std::move(ended)));
    }
};

}  // namespace

asio::awaitable<MediaSessionResult> host_webrtc_session(MediaSessionArgs args, MediaOptions options) {
    // The loop and the logging task are spawned on the caller's own executor.
    auto ex = co_await asio::this_coro::executor;
    // The references point at this coroutine's parameters, which live in its frame until run() has
    // finished.
    Session s{args, options, ex};
    co_return co_await s.run();
}

}  // namespace core::host
