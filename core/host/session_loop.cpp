/*
 * Runs the WebRTC session's texts in both directions from a single coroutine. host_session_loop
 * waits for the first data channel, publishes it in the shared slot and then hands over to
 * Loop::run. Each pass there looks at the sources in shuffled order, handles at most one item and
 * starts over; when no source has anything, it sleeps until one may be ready. The abort receiver
 * is checked at the start of a pass and after each sleep, so an abort takes effect between items.
 */
#include "core/host/session_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/async/race.hpp"
#include "core/extras/session_msg.hpp"

namespace core::host {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// What one look at the sources found.
enum class Step { Wait, Go, End };

struct Loop {
    // Refers into the frame of host_session_loop, which awaits run() to its end, so the arguments
    // and the channel outlive this object.
    SessionLoopArgs& a;
    SessionDataChannel& channel;
    std::uint64_t move_count = 0;

    // A message of the channel; End after the viewer's bye.
    asio::awaitable<Step> on_message(const core::net::DataChannelMessage& m) {
        // Input and key-frame requests are already dealt with inside this call and come back as
        // Nothing, which still counts as progress.
        auto msg = parse_channel_msg(m.data, a.injector, a.key_frame_wanted, a.events, move_count);
        if (auto* ping = std::get_if<channel::Ping>(&msg)) {
            std::string pong = core::extras::encode_pong(ping->ts);
            (void)co_await channel.send_text(std::move(pong));
        } else if (std::holds_alternative<channel::Bye>(msg)) {
            // The reason is queued before the loop ends, since the arguments, this sender among
            // them, are dropped along with the loop.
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
            // An empty queue ends the session only if it is also closed; events that arrived
            // before the closing are still taken first.
            if (!events.closed()) co_return Step::Wait;
            a.loop_end_reason.send(end::Text{"data channel closed"});
            co_return Step::End;
        }
        if (auto* m = std::get_if<core::net::DataChannelMessage>(&*ev)) co_return co_await on_message(*m);
        if (std::holds_alternative<core::net::DataChannelClose>(*ev)) {
            a.loop_end_reason.send(end::Text{"data channel closed"});
            co_return Step::End;
        }
        co_return Step::Go;  // Open
    }

    // A queued text goes out; a failed send is left to the channel's close event.
    asio::awaitable<Step> look_at_queue(TextReceiver& queue) {
        // Takes a text without waiting. Waiting is left to run(), so a wait that loses the race
        // there has not removed a text from the queue.
        auto text = queue.try_recv();
        if (!text) co_return Step::Wait;
        (void)co_await channel.send_text(std::move(*text));
        co_return Step::Go;
    }

    // Recheck is no queue but the deadline that makes run() measure the channel's buffer again.
    enum class Source { Channel, Outbox, Files, Recheck };

    asio::awaitable<void> run() {
        using Clock = core::async::RaceClock;
        for (;;) {
            if (a.abort.ready()) co_return;
            // Both conditions are fixed for the whole pass, so a source that sits out stays out
            // until something has been handled. At 1,048,576 buffered bytes file data is held
            // back; at one byte less it may go.
            const bool files = channel.buffered_amount() < kFileSendBufferLimit && !a.file_outbox.closed();
            const bool outbox = !a.session_outbox.closed();
            // While the channel is full, the file queue sits out and a short deadline brings the look back.
            Clock::time_point recheck{};
            if (!files) recheck = Clock::now() + kBufferRecheck;
            bool went = false;
            while (!went) {
                // The shuffle keeps a busy source from always being looked at first and starving
                // the others.
                for (const Source source : core::async::shuffled_sources<Source, 4>()) {
                    Step s = Step::Wait;
                    switch (source) {
                        case Source::Channel: s = co_await look_at_channel(); break;
                        case Source::Outbox: if (outbox) s = co_await look_at_queue(a.session_outbox); break;
                        case Source::Files: if (files) s = co_await look_at_queue(a.file_outbox); break;
                        // Reports progress without handling anything, purely to leave the inner
                        // loop and have the buffer level read afresh.
                        case Source::Recheck: if (!files && Clock::now() >= recheck) s = Step::Go; break;
                    }
                    if (s == Step::End) co_return;
                    if (s == Step::Go) {
                        went = true;
                        break;
                    }
                }
                if (went) break;
                // A named operand: GCC 12 frees a conditional's temporary twice inside co_await.
                auto recheck_wait = files ? core::async::never() : core::async::sleep_until(recheck);
                // The first wait to finish cancels the rest, and its result is not used: the next
                // round of looks finds out what is ready. Sources that sit out are given a wait
                // that does not complete, otherwise their waiting texts would wake the loop over
                // and over.
                co_await (a.abort.wait_ready() || channel.events().wait_ready() ||
                          core::async::ready_or_never(a.session_outbox, outbox) ||
                          core::async::ready_or_never(a.file_outbox, files) || std::move(recheck_wait));
                if (a.abort.ready()) co_return;
            }
        }
    }
};

}  // namespace

asio::awaitable<void> host_session_loop(SessionLoopArgs args) {
    DataChannelPtr channel;
    {
        // Moved into this block so that the source is destroyed as soon as the first channel is
        // there, before the loop runs.
        auto source = std::move(args.data_channels);
        if (!source) co_return;
        auto first = co_await (args.abort.wait_ready() || source->first());
        // Index 0 means the abort won the race, so there is no channel to read from the result.
        if (first.index() == 0) co_return;
        channel = std::get<1>(std::move(first));
    }
    if (!channel) co_return;
    if (args.data_channel_slot) args.data_channel_slot->store(channel);
    Loop loop{args, *channel};
    co_await loop.run();
}

}  // namespace core::host
