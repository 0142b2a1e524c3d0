#include "core/host/session_shared.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/extras/session_msg.hpp"
#include "core/host/host_state.hpp"

namespace core::host {

namespace asio = boost::asio;

asio::awaitable<void> never_ready() {
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> timer_done(asio::steady_timer& timer) {
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

bool timer_expired(const asio::steady_timer& timer) { return asio::steady_timer::clock_type::now() >= timer.expiry(); }

std::optional<HostCommand> try_host_command(HostCommandReceiver& commands) {
    if (auto c = commands.try_recv()) return std::move(*c);
    if (commands.closed()) return HostCommand{command::Shutdown{}};
    return std::nullopt;
}

core::extras::HostFileEvents host_file_events(const HostEventSender& events) {
    core::extras::HostFileEvents out;
    out.progress = [events](std::string name, std::uint64_t sent, std::uint64_t total) {
        send_host_event(events, event::FileProgress{std::move(name), sent, total});
    };
    out.sent = [events](std::string msg, bool ok) { send_host_event(events, event::FileSent{std::move(msg), ok}); };
    return out;
}

namespace {

struct CommandVisitor {
    const TextSender& outbox;
    const TextSender& file_outbox;
    FileIds& file_ids;
    const HostEventSender& events;
    const asio::any_io_executor& ex;

    CommandOutcome operator()(command::SendChat& c) const {
        outbox.send(core::extras::encode_extra(core::extras::Chat{std::move(c.text)}));
        return CommandOutcome::Continue;
    }
    CommandOutcome operator()(command::SendFile& c) const {
        asio::co_spawn(ex, core::extras::send_file(file_outbox, file_ids.take(), std::move(c.path), host_file_events(events)),
                       asio::detached);
        return CommandOutcome::Continue;
    }
    CommandOutcome operator()(command::RecordConsent& c) const {
        outbox.send(core::extras::encode_extra(core::extras::RecordConsent{c.allow}));
        return CommandOutcome::Continue;
    }
    CommandOutcome operator()(command::StopRecording&) const {
        outbox.send(core::extras::encode_extra(core::extras::RecordStop{}));
        return CommandOutcome::Continue;
    }
    CommandOutcome operator()(command::EndSession&) const { return CommandOutcome::End; }
    CommandOutcome operator()(command::Shutdown&) const { return CommandOutcome::Shutdown; }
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
                                      const asio::any_io_executor& ex) {
    return std::visit(CommandVisitor{outbox, file_outbox, file_ids, events, ex}, command);
}

asio::awaitable<void> refuse_busy(const core::net::SignalSink& sink, std::string session_id) {
    const core::net::ClientMsg deny{core::net::client::ConsentDecision{
        std::move(session_id), core::net::ConsentDecision::Deny, std::nullopt, core::net::DenyReason::Busy}};
    (void)co_await core::net::send_client_msg(sink, deny);
}

std::uint64_t whole_seconds_since(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

}  // namespace core::host
