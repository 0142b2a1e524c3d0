/*
 * Holds what the host's sessions share: acting on the host's commands while a session runs,
 * reporting file progress, turning away a request when busy, and judging the state of the peer
 * connection. Commands become texts on the session outbox or a file transfer of their own, and the
 * returned CommandOutcome tells the session whether to carry on. ConnectionWatch keeps the time of
 * the last disconnect between calls: on_state records it and lost_at compares it with a limit.
 */
#include "core/host/session_shared.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include "core/extras/session_msg.hpp"
#include "core/host/host_state.hpp"

namespace core::host {

namespace asio = boost::asio;

// Each callback holds its own copy of the event sender, because the transfer runs detached and may
// still report after the command that started it has returned.
core::extras::FileSendEvents host_file_events(const HostEventSender& events) {
    core::extras::FileSendEvents out;
    out.progress = [events](const std::string& name, std::uint64_t sent, std::uint64_t total) {
        send_host_event(events, event::FileProgress{name, sent, total});
    };
    out.failed = [events](const std::string& name, const std::string& error) {
        // A failure uses the same event as a finished transfer, with false as its verdict and the
        // text "name: error".
        send_host_event(events, event::FileSent{fmt::format("{}: {}", name, error), false});
    };
    return out;
}

namespace {

struct CommandVisitor {
    const TextSender& outbox;
    const TextSender& file_outbox;
    FileIds& file_ids;
    const HostEventSender& events;
    const asio::any_io_executor& ex;
    core::input::InputHold& input_hold;

    CommandOutcome operator()(command::SendChat& c) const {
        outbox.send(core::extras::encode_extra(core::extras::Chat{std::move(c.text)}));
        return CommandOutcome::Continue;
    }
    CommandOutcome operator()(command::SendFile& c) const {
        // The id is taken now, not when the coroutine first runs, so ids follow the order of the
        // commands. The transfer then runs on its own and the session goes on handling commands
        // meanwhile.
        asio::co_spawn(ex, core::extras::send_file(file_outbox, file_ids.take(), std::move(c.path), host_file_events(events)),
                       asio::detached);
        return CommandOutcome::Continue;
    }
    CommandOutcome operator()(command::RecordConsent& c) const {
        // Ends the hold that the viewer's recording request started, whether the answer is yes or
        // no; without this the viewer's input would stay stopped after a refusal.
        input_hold.end();
        outbox.send(core::extras::encode_extra(core::extras::RecordConsent{c.allow}));
        return CommandOutcome::Continue;
    }
    CommandOutcome operator()(command::StopRecording&) const {
        outbox.send(core::extras::encode_extra(core::extras::RecordStop{}));
        return CommandOutcome::Continue;
    }
    CommandOutcome operator()(command::EndSession&) const { return CommandOutcome::End; }
    CommandOutcome operator()(command::Shutdown&) const { return CommandOutcome::Shutdown; }
    // This command and those below have no effect on a running session. They still need an
    // overload, since std::visit must accept every alternative.
    CommandOutcome operator()(command::ConsentAnswer&) const { return CommandOutcome::Continue; }
    CommandOutcome operator()(command::RenewPassword&) const { return CommandOutcome::Continue; }
    CommandOutcome operator()(command::RequestClaimCode&) const { return CommandOutcome::Continue; }
    CommandOutcome operator()(command::SetPassword&) const { return CommandOutcome::Continue; }
    CommandOutcome operator()(command::RequestSupport&) const { return CommandOutcome::Continue; }
    CommandOutcome operator()(command::CancelSupport&) const { return CommandOutcome::Continue; }
};

}  // namespace

CommandOutcome handle_session_command(HostCommand command, const TextSender& outbox, const TextSender& file_outbox,
                                      FileIds& file_ids, const HostEventSender& events,
                                      const asio::any_io_executor& ex, core::input::InputHold& input_hold) {
    // The visitor only borrows its arguments for this call, while the command is this function's
    // own copy, so handlers may move text and paths out of it.
    return std::visit(CommandVisitor{outbox, file_outbox, file_ids, events, ex, input_hold}, command);
}

// The session id is taken by value because the coroutine moves it into the message; the sink is a
// reference and has to stay alive until the send has finished. The result of the send is ignored.
asio::awaitable<void> refuse_busy(const core::net::SignalSink& sink, std::string session_id) {
    const core::net::ClientMsg deny{core::net::client::ConsentDecision{
        std::move(session_id), core::net::ConsentDecision::Deny, std::nullopt, core::net::DenyReason::Busy}};
    (void)co_await core::net::send_client_msg(sink, deny);
}

std::uint64_t whole_seconds_since(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Rounds down: 1.9 seconds count as 1.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

// Returns false once the connection is beyond recovery: failed, closed, or no state at all. A
// disconnect is tolerated and only timed; Connected clears the time, a further Disconnected
// restarts it, and other states leave it alone.
bool ConnectionWatch::on_state(std::optional<core::net::PeerState> state, Clock::time_point now) {
    if (!state || *state == core::net::PeerState::Failed || *state == core::net::PeerState::Closed) return false;
    if (*state == core::net::PeerState::Connected) disconnected_since.reset();
    if (*state == core::net::PeerState::Disconnected) disconnected_since = now;
    return true;
}

bool ConnectionWatch::lost_at(Clock::time_point now, Clock::duration limit) const {
    // The limit itself is still allowed: with 10 seconds, a disconnect exactly 10 seconds old is
    // not yet lost. While no disconnect is recorded the answer is false.
    return disconnected_since && now - *disconnected_since > limit;
}

// Disconnected does not end the attempt, and neither does any other state that may still lead to a
// connection.
bool ends_connecting(std::optional<core::net::PeerState> state) {
    return !state || *state == core::net::PeerState::Failed || *state == core::net::PeerState::Closed;
}

}  // namespace core::host
