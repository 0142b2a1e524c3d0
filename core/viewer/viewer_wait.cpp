/*
 * Holds the waits a session makes before a media loop takes over, and turns its end into text for
 * the GUI. wait_signal and await_connection work alike: each round polls its sources in shuffled
 * order, returns on the first one that decides, and otherwise sleeps until a source is ready or
 * the deadline comes. They differ on commands, which restart the limit in the first and leave it
 * alone in the second. A failure becomes a ViewerEnd in end_text, from which viewer_end_message
 * makes the sentence to show.
 */
#include "core/viewer/viewer_wait.hpp"

#include "core/record/video_shared.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/env.hpp"
#include "core/async/race.hpp"

namespace core::viewer {

namespace net = core::net;
using namespace boost::asio::experimental::awaitable_operators;

// The cause is either a signalling error or a base::Error, so the std::get at the end is valid
// only because signal() returned null. A server error keeps its code, by which viewer_end_message
// later picks the text.
ViewerEnd end_text(const net::SessionFailure& error) {
    if (const auto* s = error.signal()) {
        if (const auto* server = s->as_server()) return end::ServerError{server->code};
        return end::Failed{s->display_text()};
    }
    return end::Failed{std::get<base::Error>(error.cause).message()};
}

namespace {

std::string_view deny_text(net::DenyReason r) {
    switch (r) {
        case net::DenyReason::Denied: return "Karşı taraf bağlantıyı reddetti.";
        case net::DenyReason::ConsentTimeout: return "Karşı taraf 30 saniye içinde yanıt vermedi.";
        case net::DenyReason::WrongPassword: return "Parola yanlış.";
        case net::DenyReason::Locked: return "Çok fazla hatalı deneme. Bir süre sonra tekrar deneyin.";
        case net::DenyReason::Busy: return "Cihaz şu anda başka bir bağlantıda.";
        case net::DenyReason::UserEnded: return "Karşı taraf bağlantıyı sonlandırdı.";
    }
    // Reached only for a value that matches no case above, such as a number cast to the enum.
    return "Karşı taraf bağlantıyı reddetti.";
}

std::string server_error_text(net::ServerErrorCode code) {
    switch (code) {
        case net::ServerErrorCode::RateLimited: return "Çok fazla istek gönderildi. Biraz bekleyin.";
        case net::ServerErrorCode::TargetOffline: return "Cihaz çevrimdışı ya da kimlik hatalı.";
        case net::ServerErrorCode::TargetBusy: return "Cihaz şu anda başka bir bağlantıda.";
        // Codes without a sentence of their own show the general words followed by the code's
        // name.
        default: return fmt::format("{}: {}", "Sunucu hatası", net::display_name(code));
    }
}

}  // namespace

bool video_path_failed(const ViewerEnd& end) {
    const auto* failed = std::get_if<end::Failed>(&end);
    if (!failed) return false;
    // Whole texts are compared, so these constants must reach end::Failed unchanged; a message
    // with words added around one is not recognised.
    return failed->text == core::record::kDecoderStopped || failed->text == core::record::kDecoderUnavailable ||
           failed->text == kNoVideoDecoded;
}

std::string viewer_end_message(const ViewerEnd& end) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, end::Denied>) {
                return std::string(deny_text(e.reason));
            } else if constexpr (std::is_same_v<E, end::ServerError>) {
                return server_error_text(e.code);
            } else if constexpr (std::is_same_v<E, end::Failed>) {
                // A Failed with the text "host did not answer" reads "Bağlantı kurulamadı: host
                // did not answer".
                return fmt::format("{}: {}", "Bağlantı kurulamadı", e.text);
            } else {
                // Stops the build when ViewerEnd gains a variant that has no branch here.
                // EndedHere gives an empty string, as there is nothing to show.
                static_assert(std::is_same_v<E, end::EndedHere>);
                return {};
            }
        },
        end);
}

boost::asio::awaitable<WaitOutcome> wait_signal(net::SignalStream& stream, ViewerCommandReceiver& commands,
                                                std::chrono::steady_clock::duration limit) {
    enum class Source { Signal, Command, Deadline };
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // A new order each round keeps one busy source from shutting out the others. When several
        // are ready together any of them may win, so a message that arrives right at the deadline
        // can still end as TimedOut.
        for (const Source source : core::async::shuffled_sources<Source, 3>()) {
            switch (source) {
                case Source::Signal:
                    if (auto item = net::try_recv_server_msg(stream)) {
                        if (*item) co_return wait::Message{std::move(**item)};
                        co_return wait::SignalFailed{std::move(item->error())};
                    }
                    break;
                case Source::Command:
                    if (auto c = commands.try_recv()) {
                        if (std::holds_alternative<command::Disconnect>(*c)) co_return wait::Cancelled{};
                        // Anything else is dropped and the full limit starts again.
                        deadline = std::chrono::steady_clock::now() + limit;
                        // Goes on to the next source of this round, not to a new round. With a
                        // limit of 15 s, a command after 14 s moves the deadline to 29 s.
                        continue;
                    }
                    // Asked only when the queue is empty, so commands sent before the senders were
                    // dropped are handled first.
                    if (commands.closed()) co_return wait::Cancelled{};
                    break;
                case Source::Deadline:
                    if (std::chrono::steady_clock::now() >= deadline) co_return wait::TimedOut{};
                    break;
            }
        }
        // Which of the three woke the wait does not matter, since the next round polls them all
        // again.
        co_await (net::signal_ready(stream) || commands.wait_ready() || core::async::sleep_until(deadline));
    }
}

void send_viewer_event(const ViewerEventSender& events, ViewerEvent event) { events.send(std::move(event)); }

// Takes the id by value so that the coroutine owns it while the send is pending. A failed send is
// ignored, as the session is ending anyway.
boost::asio::awaitable<void> send_viewer_bye(const net::SignalSink& sink, std::string session_id,
                                             std::optional<net::DenyReason> reason) {
    const net::ClientMsg bye{net::client::Bye{std::move(session_id), reason}};
    (void)co_await net::send_client_msg(sink, bye);
}

boost::asio::awaitable<Connecting> await_connection(core::async::Receiver<net::PeerState>& states,
                                                    ViewerCommandReceiver& commands,
                                                    std::chrono::steady_clock::duration limit) {
    using Clock = core::async::RaceClock;
    enum class Source { PeerState, Deadline, Command };
    // Set once, so neither commands nor passing states extend it.
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Tested before the sources, so with the variable set the first round already answers
        // relay, whatever the peer state.
        if (base::env_var("TAVRUNE_FORCE_WS_FALLBACK")) co_return Connecting::relay;
        for (const Source source : core::async::shuffled_sources<Source, 3>()) {
            if (source == Source::PeerState) {
                if (auto st = states.try_recv()) {
                    if (*st == net::PeerState::Connected) co_return Connecting::connected;
                    if (*st == net::PeerState::Failed || *st == net::PeerState::Closed) co_return Connecting::relay;
                    // A state other than Connected, Failed or Closed decides nothing, and the
                    // round goes on with its next source.
                    continue;
                }
                if (states.closed()) co_return Connecting::relay;
            } else if (source == Source::Deadline) {
                if (Clock::now() >= deadline) co_return Connecting::relay;
            } else {
                auto c = commands.try_recv();
                // Other commands are taken and dropped, so input sent before the connection stands
                // is not replayed later.
                if ((c && std::holds_alternative<command::Disconnect>(*c)) || (!c && commands.closed())) {
                    co_return Connecting::ended_here;
                }
            }
        }
        co_await (states.wait_ready() || commands.wait_ready() || core::async::sleep_until(deadline));
    }
}

}  // namespace core::viewer
