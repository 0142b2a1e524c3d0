/*
 * Carries one session from the Connecting event to the final Ended. run_viewer owns the session's
 * data and awaits viewer_session, which connects to the signalling server, asks for the target,
 * pairs by password, exchanges descriptions and hands over to the WebRTC loop or the relay. The
 * steps share one Session and depend on their order: pairing fills in the session id and returns
 * the key that negotiation and the relay need. A step that cannot go on returns the session's
 * result as its error, and viewer_session passes that up unchanged.
 */
#include "core/viewer/viewer_session.hpp"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/account/account_client.hpp"
#include "core/async/race.hpp"
#include "core/net/sdp_json.hpp"
#include "core/viewer/relay_session.hpp"
#include "core/viewer/viewer_context.hpp"
#include "core/viewer/webrtc_loop.hpp"
#include "proto/relay/device_key.hpp"
#include "proto/relay/mac.hpp"
#include "proto/relay/pake.hpp"

namespace core::viewer {

namespace asio = boost::asio;
namespace net = core::net;
namespace pr = proto::relay;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = core::async::RaceClock;

namespace {

// What a session's threads freed (its pictures above all) stays resident in the allocator until it
// is given back; given back once a session is over, the technician's program stays flat.
void release_freed_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

// wait_signal until a message `wanted` accepts (every other one is dropped and restarts the limit).
template <class Wanted>
asio::awaitable<WaitOutcome> wait_wanted(net::SignalStream& stream, ViewerCommandReceiver& commands,
                                         Clock::duration limit, const Wanted& wanted) {
    // Each round calls wait_signal afresh, so the limit is counted from the dropped message. With
    // a limit of 20 s, an unwanted message after 15 s moves the timeout to 35 s. TimedOut,
    // Cancelled and SignalFailed hold no message and are returned at once.
    for (;;) {
        WaitOutcome out = co_await wait_signal(stream, commands, limit);
        if (auto* m = std::get_if<wait::Message>(&out); m && !wanted(m->msg)) continue;
        co_return out;
    }
}

// True when the message holds one of the listed types; for an empty list the fold gives false.
template <class... M>
bool is_one_of(const net::ServerMsg& m) {
    return (std::holds_alternative<M>(m) || ...);
}

// A bye that names another session ends nothing here.
bool is_bye_of(const net::ServerMsg& m, const std::string& session_id) {
    const auto* bye = std::get_if<net::server::Bye>(&m);
    return bye && bye->session_id == session_id;
}

// The line that says why a session ended before it started: whose bye, in which wait.
std::string bye_line(const net::server::Bye& bye, std::string_view waiting_for) {
    // The missing reason has to be caught first, because the line below reads the optional.
    if (!bye.reason) return fmt::format("bye without a reason while waiting for {}", waiting_for);
    return fmt::format("bye {} while waiting for {}", net::wire_value(*bye.reason), waiting_for);
}

net::SessionFailure connect_failure(const net::SessionFailure& e) {
    // A server error keeps its code, so the GUI can name it; any other failure is its text.
    if (e.signal() && e.signal()->as_server()) return e;
    // As a base::Error this later becomes end::Failed in end_text, while the server error kept
    // above becomes end::ServerError.
    return net::SessionFailure{base::Error(e.text())};
}

net::SessionFailure error_of(const base::Error& e) { return net::SessionFailure{e}; }

// Everything the steps share.
struct Session {
    // These refer to the arguments of viewer_session, which its caller keeps alive until the
    // coroutine is done; a Session must not outlive that call.
    const ViewerConfig& config;
    const ViewerEventSender& events;
    ViewerCommandReceiver& commands;
    const ViewerOptions& options;
    net::SignalConnection signal;
    // Empty until pair_with_host has read SessionCreated. The byes, the MACs and the relay use it,
    // so none of them can come before that.
    std::string session_id;

    // The result of the send is discarded in send_viewer_bye, so the ending the caller has chosen
    // stands even when the signalling connection is gone.
    asio::awaitable<void> bye(net::DenyReason reason) {
        co_await send_viewer_bye(signal.sink, session_id, reason);
    }
    // Callers have to look at the result: they end the session with its error when the message
    // could not be sent.
    asio::awaitable<ViewerResult<void>> send(const net::ClientMsg& msg) {
        auto sent = co_await net::send_client_msg(signal.sink, msg);
        if (!sent) co_return viewer_fail(std::move(sent.error()));
        co_return ViewerResult<void>{};
    }
};

// A step either goes on or ends the session.
template <class T>
using Step = std::expected<T, ViewerResult<ViewerEnd>>;
// The error of a Step is a whole session result, not just a failure. This overload ends the
// session with a ViewerEnd such as Denied, the next one with a SessionFailure that run_viewer puts
// through end_text.
inline std::unexpected<ViewerResult<ViewerEnd>> stop(ViewerEnd e) { return std::unexpected(ViewerResult<ViewerEnd>(e)); }
inline std::unexpected<ViewerResult<ViewerEnd>> stop(net::SessionFailure e) {
    return std::unexpected(ViewerResult<ViewerEnd>(std::unexpected(std::move(e))));
}

// Session, acceptance, SPAKE2, key confirmation and the host's approval.
asio::awaitable<Step<pr::SessionKey>> pair_with_host(Session& s, const std::string& own_id,
                                                     const std::string& viewer_pubkey, pr::PakeHandshake handshake) {
    // Three waits follow, each with its own limit: for the session id, for the host's acceptance
    // and for its confirmation. Messages a wait does not want are dropped, so the waits must keep
    // the order in which the replies arrive.
    const auto& t = s.options.timings;

    const auto created_wanted = [](const net::ServerMsg& m) { return is_one_of<net::server::SessionCreated>(m); };
    WaitOutcome created = co_await wait_wanted(s.signal.stream, s.commands, t.session_created, created_wanted);
    if (std::holds_alternative<wait::TimedOut>(created)) co_return stop(end::Failed{"server did not answer"});
    if (std::holds_alternative<wait::Cancelled>(created)) co_return stop(end::EndedHere{});  // no session yet
    if (auto* f = std::get_if<wait::SignalFailed>(&created)) co_return stop(net::SessionFailure{f->error});
    // The other outcomes have returned above and the filter lets only SessionCreated through; both
    // std::get calls rely on that.
    s.session_id = std::get<net::server::SessionCreated>(std::get<wait::Message>(created).msg).session_id;

    const auto accept_wanted = [](const net::ServerMsg& m) {
        return is_one_of<net::server::ConnectAccepted, net::server::ConnectDenied>(m);
    };
    WaitOutcome answer = co_await wait_wanted(s.signal.stream, s.commands, t.host_answer, accept_wanted);
    if (std::holds_alternative<wait::TimedOut>(answer)) co_return stop(end::Failed{"host did not answer"});
    if (std::holds_alternative<wait::Cancelled>(answer)) {
        // The session now has an id on the server, so a Disconnect is announced with a bye. In the
        // wait before there was no id to name.
        co_await s.bye(net::DenyReason::UserEnded);
        co_return stop(end::EndedHere{});
    }
    if (auto* f = std::get_if<wait::SignalFailed>(&answer)) co_return stop(net::SessionFailure{f->error});
    const auto& msg = std::get<wait::Message>(answer).msg;
    if (auto* denied = std::get_if<net::server::ConnectDenied>(&msg)) {
        co_return stop(end::Denied{denied->reason.value_or(net::DenyReason::Denied)});
    }
    // Its session_id and decision are not looked at: SessionCreated's id stays in use.
    const auto accepted = std::get<net::server::ConnectAccepted>(msg);

    auto peer_msg = pr::decode_b64(accepted.pake_msg);
    if (!peer_msg) co_return stop(net::SessionFailure{base::Error("bad pake b64")});
    // This is the handshake whose message went out in the connect request, and it is moved in
    // because it serves one exchange. Success does not show that the passwords match: with
    // different passwords SPAKE2 gives the two sides different keys, which the MAC check below
    // brings to light.
    auto key = pr::finish_pake(std::move(handshake), *peer_msg);
    if (!key) co_return stop(net::SessionFailure{base::Error("pake failed")});

    // Both confirmation MACs cover these same items: the session id, both device ids and both
    // public keys, the viewer's before the host's. They are filled in by position, so two swapped
    // strings would still compile and the confirmation would fail.
    const pr::ConfirmItems items{s.session_id, own_id, s.config.target_id, viewer_pubkey, accepted.host_pubkey};
    const net::ClientMsg confirm{net::client::PakeConfirm{s.session_id, pr::confirm_mac(*key, pr::PeerRole::Viewer, items)}};
    auto sent = co_await s.send(confirm);
    if (!sent) co_return stop(sent.error());
    send_viewer_event(s.events, event::AwaitingApproval{});

    const auto approval_wanted = [&s](const net::ServerMsg& m) {
        // A bye for this session is an answer too. Without it a refusal would be dropped and the
        // technician would sit out the whole limit, 45 s by default.
        return is_one_of<net::server::PakeConfirm>(m) || is_bye_of(m, s.session_id);
    };
    WaitOutcome approval = co_await wait_wanted(s.signal.stream, s.commands, t.approval, approval_wanted);
    // Silence is reported as a denial with its own reason rather than as a failed connection, so
    // the GUI gets the text for an unanswered request.
    if (std::holds_alternative<wait::TimedOut>(approval)) co_return stop(end::Denied{net::DenyReason::ConsentTimeout});
    if (std::holds_alternative<wait::Cancelled>(approval)) {
        co_await s.bye(net::DenyReason::UserEnded);
        co_return stop(end::EndedHere{});
    }
    if (auto* f = std::get_if<wait::SignalFailed>(&approval)) co_return stop(net::SessionFailure{f->error});
    const auto& reply = std::get<wait::Message>(approval).msg;
    if (auto* bye = std::get_if<net::server::Bye>(&reply)) {
        send_viewer_event(s.events, event::Log{bye_line(*bye, "the host's approval")});
        co_return stop(end::Denied{bye->reason.value_or(net::DenyReason::Denied)});
    }
    const auto& host_confirm = std::get<net::server::PakeConfirm>(reply);
    // Checked over the same items but with the Host role. A host with another password holds
    // another key, so its MAC does not match and the end is reported as a wrong password. The key
    // leaves this function only after this check, so negotiation cannot start before it.
    if (!pr::verify_confirm_mac(*key, pr::PeerRole::Host, items, host_confirm.mac)) {
        co_await s.bye(net::DenyReason::WrongPassword);
        co_return stop(end::Denied{net::DenyReason::WrongPassword});
    }
    send_viewer_event(s.events, event::Log{"host authenticated"});
    co_return *key;
}

// The step `start` begins, or nothing once `limit` has passed (the stack's reply is then dropped).
template <class Start, class T = typename std::invoke_result_t<Start>::value_type>
asio::awaitable<std::optional<T>> within(Clock::duration limit, Start start) {
    // Two layers come back: an empty optional means the limit passed, while a value holds the
    // step's own result, which can still be an error. Callers therefore test the optional first
    // and the expected inside it second. Index 0 is the step because it stands on the left of the
    // operator, which cancels the side that loses.
    auto op = start();
    auto bound = core::async::sleep_until(Clock::now() + limit);
    auto r = co_await (std::move(op) || std::move(bound));
    if (r.index() == 0) co_return std::optional<T>(std::get<0>(std::move(r)));
    co_return std::nullopt;
}

// How the wait for ICE gathering ended.
enum class Gathering { complete, bound };

// Waits for ICE gathering within its bound; Disconnect (or a closed command channel) ends the
// wait, other commands wait for the next step. At the bound the offer goes with the candidates
// gathered so far: a STUN or TURN server that never answers keeps the stack gathering for many
// seconds, and the relay can still carry the session.
asio::awaitable<Step<Gathering>> wait_gathered(Session& s, core::async::Receiver<net::GatheringDone>& gathered) {
    // Fixed once, so commands that arrive meanwhile do not stretch this wait, unlike those in
    // wait_wanted.
    const auto deadline = Clock::now() + s.options.timings.gathering;
    for (;;) {
        // Looked at before the deadline, so gathering that finishes right at the bound still
        // counts as complete. A closed channel counts as well, since no further notice can come
        // through it.
        if (gathered.try_recv() || gathered.closed()) co_return Gathering::complete;
        if (Clock::now() >= deadline) co_return Gathering::bound;
        auto c = s.commands.try_recv();
        // Closure counts only when try_recv found nothing, so commands queued before the senders
        // went away are read first.
        if ((c && std::holds_alternative<command::Disconnect>(*c)) || (!c && s.commands.closed())) {
            co_await s.bye(net::DenyReason::UserEnded);
            co_return stop(end::EndedHere{});
        }
        // The command is used up here. Going round again reads the next one without sleeping, so a
        // Disconnect queued behind several others is found at once.
        if (c) continue;
        co_await (gathered.wait_ready() || s.commands.wait_ready() || core::async::sleep_until(deadline));
    }
}

// The MAC-bound offer and the host's answer, set as the remote description.
asio::awaitable<Step<void>> negotiate(Session& s, net::PeerConnection& pc,
                                      core::async::Receiver<net::GatheringDone>& gathered, const pr::SessionKey& key) {
    // Applies to each of the three peer connection steps separately. With the default of 10 s they
    // may take 30 s together, besides gathering and the wait for the host.
    const auto step_limit = s.options.timings.peer_step;
    auto offer = co_await within(step_limit, [&] { return pc.create_offer(); });
    if (!offer) {
        co_await s.bye(net::DenyReason::UserEnded);
        co_return stop(end::Failed{"creating the offer timed out"});
    }
    if (!*offer) co_return stop(error_of(offer->error()));
    net::SessionDescription offer_desc = std::move(**offer);
    auto set_local = co_await within(step_limit, [&] { return pc.set_local_description(std::move(offer_desc)); });
    if (!set_local) {
        co_await s.bye(net::DenyReason::UserEnded);
        co_return stop(end::Failed{"setting the offer timed out"});
    }
    if (!*set_local) co_return stop(error_of(set_local->error()));
    // Setting the local description is what starts ICE gathering, so the wait must follow it. The
    // description is read back after the wait because it then carries the candidates, which the
    // offer created above did not.
    auto gathering = co_await wait_gathered(s, gathered);
    if (!gathering) co_return std::unexpected(std::move(gathering.error()));
    auto local = pc.local_description();
    // A missing description at the bound is reported as a gathering timeout, with a bye to the
    // host. After complete gathering it is an error of its own, handled below.
    if (!local && *gathering == Gathering::bound) {
        co_await s.bye(net::DenyReason::UserEnded);
        co_return stop(end::Failed{"ICE gathering did not complete"});
    }
    if (!local) co_return stop(net::SessionFailure{base::Error("no local desc")});
    if (*gathering == Gathering::bound) {
        send_viewer_event(s.events, event::Log{"ICE gathering not complete at its bound; the offer goes with the candidates gathered so far"});
    }
    net::dump_local_candidates(local->sdp, [&s](std::string line) { send_viewer_event(s.events, event::Log{std::move(line)}); });

    // The MAC is computed over this exact string and the same string is sent. Encoding the
    // description again for the message could change its bytes, and the MAC would no longer match.
    const std::string offer_json = net::encode_session_description(*local);
    const std::string mac = pr::sdp_mac(key, pr::PeerRole::Viewer, s.session_id, pr::SdpKind::Offer, offer_json);
    const net::ClientMsg offer_msg{net::client::SdpOffer{s.session_id, offer_json, mac}};
    auto sent = co_await s.send(offer_msg);
    if (!sent) co_return stop(sent.error());

    const auto answer_wanted = [&s](const net::ServerMsg& m) {
        return is_one_of<net::server::SdpAnswer>(m) || is_bye_of(m, s.session_id);
    };
    WaitOutcome answer = co_await wait_wanted(s.signal.stream, s.commands, s.options.timings.host_answer, answer_wanted);
    if (std::holds_alternative<wait::TimedOut>(answer)) co_return stop(end::Failed{"host did not answer"});
    if (std::holds_alternative<wait::Cancelled>(answer)) {
        co_await s.bye(net::DenyReason::UserEnded);
        co_return stop(end::EndedHere{});
    }
    if (auto* f = std::get_if<wait::SignalFailed>(&answer)) co_return stop(net::SessionFailure{f->error});
    const auto& msg = std::get<wait::Message>(answer).msg;
    if (auto* bye = std::get_if<net::server::Bye>(&msg)) {
        send_viewer_event(s.events, event::Log{bye_line(*bye, "the host's answer")});
        // A bye without a reason counts as UserEnded here, where the host has already approved,
        // but as Denied during pairing.
        co_return stop(end::Denied{bye->reason.value_or(net::DenyReason::UserEnded)});
    }
    const auto& sdp_answer = std::get<net::server::SdpAnswer>(msg);
    // The text is verified before it is parsed. The session id, the Host role and the Answer kind
    // go into the check with it, so a MAC made for an offer or for another session does not fit.
    if (!pr::verify_sdp_mac(key, pr::PeerRole::Host, s.session_id, pr::SdpKind::Answer, sdp_answer.sdp,
                            sdp_answer.mac)) {
        co_await s.bye(net::DenyReason::UserEnded);
        co_return stop(net::SessionFailure{base::Error("answer MAC invalid")});
    }
    // The host's certificate is later compared with this text, which takes a fingerprint to
    // compare with; an answer that has none ends the session here.
    if (!pr::has_sha256_fingerprint(sdp_answer.sdp)) {
        co_await s.bye(net::DenyReason::UserEnded);
        co_return stop(net::SessionFailure{base::Error("answer has no sha-256 DTLS fingerprint")});
    }
    auto remote = net::decode_session_description(sdp_answer.sdp);
    if (!remote) co_return stop(error_of(remote.error()));
    net::SessionDescription remote_desc = std::move(*remote);
    // The adapter checks the host's DTLS certificate against this verified text before it reports
    // the connection as connected.
    auto set_remote = co_await within(step_limit, [&] { return pc.set_remote_description(std::move(remote_desc)); });
    if (!set_remote) {
        co_await s.bye(net::DenyReason::UserEnded);
        co_return stop(end::Failed{"setting the answer timed out"});
    }
    if (!*set_remote) co_return stop(error_of(set_remote->error()));
    co_return Step<void>{};
}

}  // namespace

asio::awaitable<ConnectCredentials> account_credentials(std::shared_ptr<core::account::AccountClient> account) {
    if (!account) co_return ConnectCredentials{};
    auto root = co_await account->accounts_url();
    // An accounts address other than the client's own base is an external service, which is asked
    // for an entitlement. If the lookup or the entitlement fails, the road continues with the
    // access token below.
    if (root && *root != account->base()) {
        auto entitlement = co_await account->entitlement();
        if (entitlement) co_return ConnectCredentials{std::nullopt, std::move(*entitlement)};
    }
    std::string path = "/me";
    std::optional<nlohmann::json> no_body;
    // Only the success of this call counts; its content is not used. The tokens are read
    // afterwards, so a token renewed in the meantime is the one that goes out.
    auto me = co_await account->send_authed(core::account::HttpMethod::Get, std::move(path), std::move(no_body));
    if (!me) co_return ConnectCredentials{};
    auto tokens = co_await account->current_tokens();
    if (!tokens) co_return ConnectCredentials{};
    co_return ConnectCredentials{tokens->access_token, std::nullopt};
}

asio::awaitable<ViewerResult<ViewerEnd>> viewer_session(const ViewerConfig& config, const ViewerEventSender& events,
                                                        ViewerCommandReceiver& commands, core::FrameSlot slot,
                                                        std::shared_ptr<core::record::VideoShared> video,
                                                        const ViewerOptions& options) {
    // The peer connection reports through these: it gets the senders, while wait_gathered and
    // await_connection read the receivers. They must exist before it is built.
    auto [gather_tx, gather_rx] = core::async::make_channel<net::GatheringDone>();
    auto [state_tx, state_rx] = core::async::make_channel<net::PeerState>();
    core::record::SharedFrameCallback on_frame = make_frame_callback(std::move(slot), events);

    const pr::DeviceKey key = pr::load_or_create_key(config.key_path).key;
    const std::string server = config.server;
    // Signalling comes before the handshake because the device id it returns goes into the PAKE
    // and the confirmation MAC.
    auto connected = co_await net::connect_signal(server, key);
    if (!connected) co_return std::unexpected(connect_failure(connected.error()));
    Session s{config, events, commands, options, std::move(*connected), {}};
    const std::string own_id = s.signal.device_id;

    // Nothing here takes channels opened by the host; the viewer creates the session's data
    // channel itself.
    std::optional<core::async::Sender<net::DataChannel>> no_channels;
    auto built = net::build_peer_connection(std::move(gather_tx), std::move(state_tx), video, std::move(no_channels), on_frame);
    if (!built) co_return std::unexpected(error_of(built.error()));
    std::shared_ptr<net::PeerConnection> pc = std::move(*built);
    // The video transceiver and the data channel have to be in place before negotiate creates the
    // offer. Anything added later would be missing from that SDP and would need another
    // negotiation.
    if (auto st = pc->add_recvonly_video_transceiver(); !st) co_return std::unexpected(error_of(st.error()));
    auto channel = pc->create_data_channel("input");
    if (!channel) co_return std::unexpected(error_of(channel.error()));

    // Takes in the password and both device ids. Its message goes out with the connect request,
    // and the handshake itself is kept until pair_with_host can finish it.
    pr::PakeHandshake handshake = pr::start_pake(pr::PeerRole::Viewer, config.password, own_id, config.target_id);
    const std::string viewer_pubkey = key.public_key_b64();
    const std::string pake_msg = pr::encode_key_b64(handshake.message());

    auto account = config.account;
    ConnectCredentials creds = co_await account_credentials(std::move(account));
    const net::ClientMsg request{
        net::client::ConnectRequest{config.target_id, viewer_pubkey, pake_msg, creds.token, creds.entitlement}};
    // Sent after the peer connection has been built, so a stack that cannot start ends the session
    // before the host is asked.
    auto requested = co_await s.send(request);
    if (!requested) co_return std::unexpected(requested.error());

    auto paired = co_await pair_with_host(s, own_id, viewer_pubkey, std::move(handshake));
    // The error is already a complete session result, an end or a failure, and needs no
    // conversion.
    if (!paired) co_return std::move(paired.error());
    const pr::SessionKey session_key = *paired;

    auto negotiated = co_await negotiate(s, *pc, gather_rx, session_key);
    if (!negotiated) co_return std::move(negotiated.error());

    // The limit starts here, once the answer is set, so the time spent on pairing and approval
    // does not count. Running out of it is no failure but leads to the relay.
    const Connecting how = co_await await_connection(state_rx, commands, options.timings.connect);
    if (how == Connecting::ended_here) {
        co_await s.bye(net::DenyReason::UserEnded);
        co_await pc->close();
        co_return ViewerEnd{end::EndedHere{}};
    }
    if (how == Connecting::connected) {
        send_viewer_event(events, event::Connected{});
        auto executor = co_await asio::this_coro::executor;
        // Runs beside the session loop and is not awaited, so it holds its own pointer to the
        // connection and its own copy of the sender. References to this frame could dangle.
        asio::co_spawn(executor,
                       net::log_selected_pair(pc, [events](std::string line) {
                           send_viewer_event(events, event::Log{std::move(line)});
                       }),
                       asio::detached);
        auto peer = make_session_peer(pc, *channel);
        WebRtcOutcome outcome =
            co_await webrtc_session_loop(*peer, state_rx, s.signal, s.session_id, config, events, commands, *video, options);
        // A ViewerEnd is final. The other outcome asks for the relay, and the peer connection is
        // closed before that takes over.
        if (auto* end = std::get_if<ViewerEnd>(&outcome)) co_return *end;
        co_await pc->close();
        send_viewer_event(events, event::Log{"WebRTC connected but no video, using relay (443 fallback)"});
    } else {
        co_await pc->close();
        send_viewer_event(events, event::Log{"WebRTC did not connect, using relay (443 fallback)"});
    }
    // The relay continues with the same session id, key, signalling connection and frame callback.
    // The password exchange and the approval are not repeated, and pictures reach the same slot.
    co_return co_await viewer_relay_session(s.session_id, session_key, s.signal, config, events, commands, video,
                                            on_frame, options);
}

// Takes its arguments by value: as a detached coroutine it outlives the call that starts it, and
// viewer_session works on references to these copies. A session that returns a failure still
// passes through the recording steps and the Ended event.
asio::awaitable<void> run_viewer(ViewerConfig config, ViewerEventSender events, ViewerCommandReceiver commands,
                                 core::FrameSlot slot, ViewerOptions options) {
    send_viewer_event(events, event::Connecting{});
    // One allowance of received files for the whole session, whichever loop carries it: the tab's
    // when it has one.
    if (config.file_quota) options.context.file_quota = config.file_quota;
    // The order is the quota from the config, then one already in the options, then a new one. A
    // shared quota carries over what earlier users of it have spent; a new one starts with this
    // session.
    if (!options.context.file_quota) options.context.file_quota = std::make_shared<core::extras::IncomingQuota>();
    auto video = std::make_shared<core::record::VideoShared>();
    video->decoder = options.decoder;
    auto result = co_await viewer_session(config, events, commands, std::move(slot), video, options);
    // Both kinds of result become one ViewerEnd: an end is copied, a failure goes through
    // end_text. A failed answer MAC, for example, arrives at the GUI as end::Failed.
    ViewerEnd end = result ? *result : end_text(result.error());
    // A recording the sink ended by itself first, then the one still running.
    take_finished_recording(*video, events);
    stop_recording(*video, events, false);
    // Comes after the recording steps, so that what they post still reaches the GUI ahead of
    // Ended, which has to be the last event.
    send_viewer_event(events, event::Ended{std::move(end)});
    // This hold on the video state has to go before the trim, since the allocator can give back
    // only what has been freed.
    video.reset();
    release_freed_memory();
}

}  // namespace core::viewer
