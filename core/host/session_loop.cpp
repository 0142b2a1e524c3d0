#include "core/host/session_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/shuffle.hpp"
#include "core/extras/session_msg.hpp"

namespace core::host {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// What one look at the sources found.
enum class Step { Wait, Go, End };

struct Loop {
    SessionLoopArgs& a;
    SessionDataChannel& channel;
    std::uint64_t move_count = 0;

    // A message of the channel; End after the viewer's bye.
    asio::awaitable<Step> on_message(const core::net::DataChannelMessage& m) {
        auto msg = parse_channel_msg(m.data, a.injector, a.key_frame_wanted, a.events, move_count);
        if (auto* ping = std::get_if<channel::Ping>(&msg)) {
            std::string pong = core::extras::encode_pong(ping->ts);
            (void)co_await channel.send_text(std::move(pong));
        } else if (std::holds_alternative<channel::Bye>(msg)) {
            a.loop_end_reason.send(end::Bye{core::net::DenyReason::UserEnded});
            co_return Step::End;
        } else if (auto* extra = std::get_if<channel::Extra>(&msg)) {
            handle_extra(a.extras, std::move(extra->extra), a.events);
        }
        co_return Step::Go;
    }

    asio::awaitable<Step> look_at_channel() {
        auto& events = channel.events();
        auto ev = events.try_recv();
        if (!ev) {
            if (!events.closed()) co_return Step::Wait;
            a.loop_end_reason.send(end::Text{"data channel closed"});
            co_return Step::End;
        }
        if (auto* m = std::get_if<core::net::DataChannelMessage>(&*ev)) {
            const Step s = co_await on_message(*m);
            co_return s;
        }
        if (std::holds_alternative<core::net::DataChannelClose>(*ev)) {
            a.loop_end_reason.send(end::Text{"data channel closed"});
            co_return Step::End;
        }
        co_return Step::Go;  // Open
    }

    // A queued text goes out; a failed send is left to the channel's close event.
    asio::awaitable<Step> look_at_queue(TextReceiver& queue) {
        auto text = queue.try_recv();
        if (!text) co_return Step::Wait;
        (void)co_await channel.send_text(std::move(*text));
        co_return Step::Go;
    }

    asio::awaitable<void> run() {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer recheck(ex);
        for (;;) {
            if (a.abort.ready()) co_return;
            const bool files = channel.buffered_amount() < kFileSendBufferLimit && !a.file_outbox.closed();
            const bool outbox = !a.session_outbox.closed();
            if (!files) recheck.expires_after(kBufferRecheck);
            bool went = false;
            while (!went) {
                for (const int source : core::async::shuffled_order<4>()) {
                    Step s = Step::Wait;
                    switch (source) {
                        case 0: s = co_await look_at_channel(); break;
                        case 1: if (outbox) s = co_await look_at_queue(a.session_outbox); break;
                        case 2: if (files) s = co_await look_at_queue(a.file_outbox); break;
                        default: if (!files && timer_expired(recheck)) s = Step::Go; break;
                    }
                    if (s == Step::End) co_return;
                    if (s == Step::Go) {
                        went = true;
                        break;
                    }
                }
                if (went) break;
                // Named operands: GCC 12 frees a conditional's temporary twice inside co_await.
                auto outbox_wait = outbox ? a.session_outbox.wait_ready() : never_ready();
                auto files_wait = files ? a.file_outbox.wait_ready() : never_ready();
                auto recheck_wait = files ? never_ready() : timer_done(recheck);
                co_await (a.abort.wait_ready() || channel.events().wait_ready() || std::move(outbox_wait) ||
                          std::move(files_wait) || std::move(recheck_wait));
                if (a.abort.ready()) co_return;
            }
        }
    }
};

}  // namespace

asio::awaitable<void> host_session_loop(SessionLoopArgs args) {
    DataChannelPtr channel;
    {
        auto source = std::move(args.data_channels);
        if (!source) co_return;
        auto first = co_await (args.abort.wait_ready() || source->first());
        if (first.index() == 0) co_return;
        channel = std::get<1>(std::move(first));
    }
    if (!channel) co_return;
    if (args.data_channel_slot) args.data_channel_slot->store(channel);
    Loop loop{args, *channel};
    co_await loop.run();
}

}  // namespace core::host
