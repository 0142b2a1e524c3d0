// A connection request: the gate, SPAKE2 as side B, the viewer's key confirmation, the user's
// consent and the host's own confirmation.

#include "core/host/host_request.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "core/host/signal_wait.hpp"
#include "proto/relay/mac.hpp"

namespace core::host {

namespace asio = boost::asio;
namespace net = core::net;
using proto::relay::PeerRole;

namespace {

using Sent = net::SignalResult<void>;

// Messages are always named locals: GCC 12 destroys temporaries inside a co_await expression twice.
asio::awaitable<Sent> send(const RequestContext& ctx, const net::ClientMsg& msg) {
    co_return co_await net::send_client_msg(ctx.conn.sink, msg);
}

asio::awaitable<Sent> send_deny(const RequestContext& ctx, const std::string& session_id, net::DenyReason reason) {
    const net::ClientMsg deny = net::client::ConsentDecision{session_id, net::ConsentDecision::Deny, std::nullopt, reason};
    co_return co_await send(ctx, deny);
}

// Built in place: moving a whole outcome variant trips a false uninitialised-use warning of GCC 12.
RequestOutcome over() { return RequestOutcome(std::in_place, std::in_place_type<RequestOver>); }
RequestOutcome failed(net::SignalError e) { return std::unexpected(RequestError{std::move(e)}); }
RequestOutcome shutdown() { return std::unexpected(RequestError{ShutdownReq{}}); }

// Shutdown ends the task even when its bye cannot be sent any more: the user asked for it.
asio::awaitable<RequestOutcome> end_for_shutdown(const RequestContext& ctx, const std::string& session_id) {
    (void)co_await send_bye(ctx.conn.sink, session_id, net::DenyReason::UserEnded);
    co_return shutdown();
}

asio::awaitable<RequestOutcome> bye_then_over(const RequestContext& ctx, const std::string& session_id,
                                              net::DenyReason reason) {
    if (auto sent = co_await send_bye(ctx.conn.sink, session_id, reason); !sent) co_return failed(sent.error());
    co_return over();
}

bool is_shutdown(const HostCommand& c) { return std::holds_alternative<command::Shutdown>(c); }

bool is_bye_for(const net::ServerMsg& m, const std::string& session_id) {
    const auto* bye = std::get_if<net::server::Bye>(&m);
    return bye && bye->session_id == session_id;
}

// The viewer's bye that ended the request at `step`, for the log.
void log_viewer_bye(const RequestContext& ctx, const net::ServerMsg& m, const std::string& viewer_id, std::string_view step) {
    const auto& bye = std::get<net::server::Bye>(m);
    const std::string reason = bye.reason ? fmt::format("bye {}", net::wire_value(*bye.reason)) : "bye without a reason";
    send_host_event(ctx.events, event::Log{fmt::format("{} from {} {}", reason, viewer_id, step)});
}

// A refused attempt is answered with a denial.
asio::awaitable<RequestOutcome> refuse(const RequestContext& ctx, const net::server::IncomingRequest& req,
                                       const hostcore::GateRefusal& refusal) {
    send_host_event(ctx.events, event::Log{fmt::format("attempt from {} refused: {}", req.viewer_id,
                                                       hostcore::debug_text(refusal))});
    const bool locked = std::holds_alternative<hostcore::GateRefusal::LockedOut>(refusal.reason);
    auto sent = co_await send_deny(ctx, req.session_id, locked ? net::DenyReason::Locked : net::DenyReason::WrongPassword);
    if (!sent) co_return failed(sent.error());
    if (!locked) renew_password(ctx.state, ctx.events);
    co_return over();
}

// The viewer's confirmation; every unrelated message or command restarts the wait.
// Gives nullopt when the MAC was right (the request goes on), otherwise how the request ended.
asio::awaitable<std::optional<RequestOutcome>> await_viewer_confirm(const RequestContext& ctx,
                                                                    const net::server::IncomingRequest& req,
                                                                    const proto::relay::SessionKey& key,
                                                                    const proto::relay::ConfirmItems& items) {
    auto& st = ctx.state;
    for (;;) {
        auto got = co_await select_signal_or_command(ctx.conn.stream, ctx.commands, ctx.timings.confirm_wait);
        if (std::holds_alternative<TimerExpired>(got)) {
            st.gate.note_failed_attempt(req.viewer_id, st.now());
            send_host_event(ctx.events, event::Log{fmt::format("no password confirmation from {} in time: bye consent_timeout",
                                                               req.viewer_id)});
            co_return co_await bye_then_over(ctx, req.session_id, net::DenyReason::ConsentTimeout);
        }
        if (auto* c = std::get_if<HostCommand>(&got)) {
            if (is_shutdown(*c)) co_return co_await end_for_shutdown(ctx, req.session_id);
            continue;
        }
        auto& item = std::get<net::SignalResult<net::ServerMsg>>(got);
        if (!item) co_return failed(std::move(item.error()));
        if (is_bye_for(*item, req.session_id)) {
            log_viewer_bye(ctx, *item, req.viewer_id, "before the password confirmation");
            co_return over();
        }
        const auto* confirm = std::get_if<net::server::PakeConfirm>(&*item);
        if (!confirm) continue;
        // The MAC covers our request's session_id, so a confirmation made for another one fails.
        if (proto::relay::verify_confirm_mac(key, PeerRole::Viewer, items, confirm->mac)) {
            st.gate.note_success(req.viewer_id);
            co_return std::nullopt;
        }
        st.gate.note_failed_attempt(req.viewer_id, st.now());
        send_host_event(ctx.events, event::Log{fmt::format("viewer password confirmation failed ({})", req.viewer_id)});
        if (auto sent = co_await send_bye(ctx.conn.sink, req.session_id, net::DenyReason::WrongPassword); !sent) {
            co_return failed(sent.error());
        }
        if (!st.gate.is_password_valid(st.now())) renew_password(st, ctx.events);
        co_return over();
    }
}

// The user's consent, against a deadline that unrelated messages do not move.
// Gives nullopt on consent, otherwise how the request ended.
asio::awaitable<std::optional<RequestOutcome>> await_consent(const RequestContext& ctx,
                                                             const net::server::IncomingRequest& req) {
    send_host_event(ctx.events, event::IncomingRequest{req.viewer_id, ctx.state.claimed_by, kConsentTimeoutSecs});
    const auto deadline = std::chrono::steady_clock::now() + ctx.timings.consent_deadline;
    const auto closed = [&] { send_host_event(ctx.events, event::ConsentClosed{}); };
    for (;;) {
        const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
        auto got = co_await select_signal_or_command(ctx.conn.stream, ctx.commands, left);
        if (std::holds_alternative<TimerExpired>(got)) {
            closed();
            co_return co_await bye_then_over(ctx, req.session_id, net::DenyReason::ConsentTimeout);
        }
        if (auto* c = std::get_if<HostCommand>(&got)) {
            if (is_shutdown(*c)) {
                closed();
                co_return co_await end_for_shutdown(ctx, req.session_id);
            }
            if (const auto* answer = std::get_if<command::ConsentAnswer>(c); answer && answer->allow) {
                closed();
                co_return std::nullopt;
            }
            if (std::holds_alternative<command::ConsentAnswer>(*c) || std::holds_alternative<command::EndSession>(*c)) {
                closed();
                co_return co_await bye_then_over(ctx, req.session_id, net::DenyReason::Denied);
            }
            continue;
        }
        auto& item = std::get<net::SignalResult<net::ServerMsg>>(got);
        if (!item) {
            // The question is over for the GUI too; its dialog must not outlive the request.
            closed();
            co_return failed(std::move(item.error()));
        }
        if (is_bye_for(*item, req.session_id)) {
            closed();
            log_viewer_bye(ctx, *item, req.viewer_id, "during the consent question");
            co_return over();
        }
    }
}

asio::awaitable<RequestOutcome> run_request(const RequestContext& ctx, const net::server::IncomingRequest& req,
                                            bool& password_used) {
    auto& st = ctx.state;
    if (auto check = st.gate.check_attempt(req.viewer_id, st.now()); !check) {
        co_return co_await refuse(ctx, req, check.error());
    }

    // check_attempt admitted the request, so the gate holds a password.
    auto handshake = proto::relay::start_pake(PeerRole::Host, *st.gate.password, req.viewer_id, ctx.conn.device_id);
    const proto::relay::PakeMessage own_msg = handshake.message();
    base::Result<proto::relay::SessionKey> key = base::fail("bad pake_msg");
    if (auto peer = proto::relay::decode_b64(req.pake_msg)) key = proto::relay::finish_pake(std::move(handshake), *peer);
    if (!key) {
        st.gate.note_failed_attempt(req.viewer_id, st.now());
        auto sent = co_await send_deny(ctx, req.session_id, net::DenyReason::WrongPassword);
        if (!sent) co_return failed(sent.error());
        co_return over();
    }

    const net::ClientMsg answer = net::client::ConsentDecision{req.session_id, net::ConsentDecision::AutoByPassword,
                                                               base::b64_encode_unpadded(own_msg), std::nullopt};
    auto sent = co_await send(ctx, answer);
    if (!sent) co_return failed(sent.error());

    const std::string host_pubkey = ctx.key.public_key_b64();
    const proto::relay::ConfirmItems items{req.session_id, req.viewer_id, ctx.conn.device_id, req.viewer_pubkey,
                                           host_pubkey};
    if (auto ended = co_await await_viewer_confirm(ctx, req, *key, items)) co_return std::move(*ended);
    password_used = !st.gate.is_password_valid(st.now());

    if (!st.password_is_permanent()) {
        if (auto ended = co_await await_consent(ctx, req)) co_return std::move(*ended);
    }

    const net::ClientMsg confirm = net::client::PakeConfirm{req.session_id,
                                                            proto::relay::confirm_mac(*key, PeerRole::Host, items)};
    sent = co_await send(ctx, confirm);
    if (!sent) co_return failed(sent.error());
    co_return RequestOutcome(std::in_place, std::in_place_type<RequestAdmitted>, req.session_id, req.viewer_id, *key);
}

}  // namespace

asio::awaitable<RequestOutcome> handle_request(RequestContext ctx, net::server::IncomingRequest req) {
    bool password_used = false;
    auto outcome = co_await run_request(ctx, req, password_used);
    // A consent that is denied, withdrawn or runs out (or a request that fails after the viewer's
    // confirmation) leaves the one-time password used up; show one that works. A closed connection
    // renews at the next registration, and after Shutdown nothing is shown any more.
    const bool admitted = outcome && std::holds_alternative<RequestAdmitted>(*outcome);
    const bool unwinds = !outcome && (std::holds_alternative<ShutdownReq>(outcome.error()) ||
                                      std::get<net::SignalError>(outcome.error()).is_closed());
    if (password_used && !admitted && !unwinds) renew_password(ctx.state, ctx.events);
    co_return outcome;
}

}  // namespace core::host
