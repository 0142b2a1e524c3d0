// The data-channel loop against a scripted channel: pongs, the viewer's bye, the channel's end,
// the 1 MiB gate on file data and the abort.
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "core/extras/session_msg.hpp"
#include "core/host/session_loop.hpp"
#include "tests/host_media/media_support.hpp"

namespace {

using namespace mediatest;
namespace host = core::host;

// Two queues stand in for the network: `in_` feeds the events the loop reads, and `sent` collects
// the texts it writes. The test thread works on the outer ends while the loop runs on the runtime.
class FakeChannel final : public host::SessionDataChannel {
public:
    FakeChannel() {
        auto [tx, rx] = core::async::make_channel<core::net::DataChannelEvent>();
        in_ = std::move(tx);
        events_ = std::move(rx);
        auto [stx, srx] = core::async::make_channel<std::string>();
        sent_tx_ = std::move(stx);
        sent = std::move(srx);
    }
    std::uint64_t buffered_amount() const override { return buffered.load(); }
    core::async::Receiver<core::net::DataChannelEvent>& events() override { return events_; }
    asio::awaitable<base::Status> send_text(std::string text) override {
        sent_tx_.send(std::move(text));
        co_return base::ok();
    }

    void deliver(const std::string& text, bool is_text = true) {
        in_.send(core::net::DataChannelMessage{std::vector<std::uint8_t>(text.begin(), text.end()), is_text});
    }
    // The close event is queued before the sender is dropped, so the loop reads it ahead of the
    // queue's end. Deliver nothing after this call.
    void close() {
        in_.send(core::net::DataChannelClose{});
        in_.reset();
    }
    // The next text the loop sent.
    std::optional<std::string> next_sent(std::chrono::milliseconds limit = 5s) {
        std::optional<std::string> got;
        // Polls until a text is there and keeps it in `got`. On a timeout the result is empty and
        // no failure is raised, which lets tests also check for silence.
        eventually([&] { return (got = sent.try_recv()).has_value(); }, limit);
        return got;
    }

    // Atomic because the test changes it while the loop reads it on another thread.
    std::atomic<std::uint64_t> buffered{0};
    core::async::Receiver<std::string> sent;

private:
    core::async::Sender<core::net::DataChannelEvent> in_;
    core::async::Receiver<core::net::DataChannelEvent> events_;
    core::async::Sender<std::string> sent_tx_;
};

class FakeSource final : public host::DataChannelSource {
public:
    explicit FakeSource(host::DataChannelPtr ch) : ch_(std::move(ch)) {}
    // A null pointer stands for a connection on which no channel ever came.
    asio::awaitable<host::DataChannelPtr> first() override { co_return ch_; }

private:
    host::DataChannelPtr ch_;
};

// Members are destroyed in reverse order, so `abort`, whose loss ends the loop, goes while the
// runtime still exists, and `rt` goes last.
struct LoopRig {
    core::async::Runtime rt;
    Events events;
    std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
    host::SharedDataChannelSlot slot = std::make_shared<host::DataChannelSlot>();
    host::TextSender outbox;
    host::TextSender files;
    host::EndReasonReceiver end;
    host::LoopAbortSender abort;
    core::capture::SharedFlag idr = core::capture::make_flag();

    explicit LoopRig(bool with_channel = true) {
        auto [o_tx, o_rx] = host::make_session_outbox();
        auto [f_tx, f_rx] = host::make_file_outbox();
        auto [e_tx, e_rx] = host::make_loop_end_reason();
        auto [a_tx, a_rx] = host::make_loop_abort();
        // Copied, not moved: the extras take over `o_tx` further down, and the test needs its own
        // sender into the same queue.
        outbox = o_tx;
        files = f_tx;
        end = std::move(e_rx);
        abort = std::move(a_tx);
        auto settings = core::capture::make_session_settings();
        // The extras start while this list is being built, before the loop is spawned, so the info
        // and monitor texts are first in the outbox.
        host::SessionLoopArgs args{
            host::start_session_extras(settings, std::move(o_tx), false, host::ExtrasTransport{262'144, events.sender()},
                                       [] { return std::vector<core::extras::Monitor>{}; }),
            std::make_unique<FakeSource>(with_channel ? channel : nullptr),
            slot,
            std::move(o_rx),
            std::move(f_rx),
            core::input::InputInjector{},
            idr,
            events.sender(),
            std::move(e_tx),
            std::move(a_rx)};
        // Nobody waits on the coroutine itself; its end is seen through the end reason channel.
        asio::co_spawn(rt.executor(), host::host_session_loop(std::move(args)), asio::detached);
    }

    // The loop's end reason; nullopt when it ended without one.
    std::optional<core::host::SessionEndReason> end_reason(std::chrono::milliseconds limit = 5s) {
        std::optional<core::host::SessionEndReason> got;
        // Two things end the wait: a reason arrives, or the sender is gone without one. Neither
        // within the limit means the loop still runs, and only that is counted as a failure.
        eventually([&] { return (got = end.try_recv()).has_value() || end.closed(); }, limit);
        if (!got && !end.closed()) ADD_FAILURE() << "the loop did not end";
        return got;
    }
};

TEST(SessionLoop, FirstTextsThenPongAndTheViewersBye) {
    LoopRig rig;
    EXPECT_EQ(rig.channel->next_sent(), R"({"t":"info","unattended":false})");
    EXPECT_EQ(rig.channel->next_sent(), R"({"t":"monitors","list":[],"current":0})");
    // The loop fills the slot on its own thread, hence the wait. It must be the same channel
    // object, not just any channel.
    EXPECT_TRUE(eventually([&] { return rig.slot->get() == rig.channel; }));

    rig.channel->deliver(R"({"t":"ping","ts":42})");
    EXPECT_EQ(rig.channel->next_sent(), R"({"t":"pong","ts":42})");
    rig.channel->deliver(R"({"t":"idr"})", false);  // a byte message is read as text too
    EXPECT_TRUE(eventually([&] { return rig.idr->load(); }));
    rig.channel->deliver(R"({"t":"chat","text":"naber"})");
    EXPECT_TRUE(rig.events.wait_for([](const HostEvent& e) { return e == HostEvent(core::host::event::Chat{"naber"}); }));

    rig.channel->deliver(R"({"t":"bye"})");
    // The viewer's bye carries no reason in its text; the loop reports it as UserEnded.
    EXPECT_EQ(rig.end_reason(), core::host::SessionEndReason(core::host::end::Bye{core::net::DenyReason::UserEnded}));
}

TEST(SessionLoop, ChannelCloseEndsWithItsText) {
    LoopRig rig;
    rig.channel->close();
    EXPECT_EQ(rig.end_reason(), core::host::SessionEndReason(core::host::end::Text{"data channel closed"}));
}

TEST(SessionLoop, FileDataWaitsWhileTheSendBufferIsFullButChatFlows) {
    LoopRig rig;
    // The info and monitor texts go out first and are taken here, so that later reads see only
    // this test's texts.
    rig.channel->next_sent();
    rig.channel->next_sent();
    rig.channel->buffered = host::kFileSendBufferLimit;  // exactly 1 MiB holds file data back
    // The buffered amount is read at the start of each pass: let one pass go by.
    rig.outbox.send(R"({"t":"chat","text":"önce"})");
    EXPECT_EQ(rig.channel->next_sent(), R"({"t":"chat","text":"önce"})");
    // Queued before the chat text, yet the chat and then the pong must overtake it: a full buffer
    // holds back the file queue alone.
    rig.files.send(R"({"t":"fdata","id":1,"data":"AAAA"})");
    rig.outbox.send(R"({"t":"chat","text":"sonra"})");
    EXPECT_EQ(rig.channel->next_sent(), R"({"t":"chat","text":"sonra"})");
    rig.channel->deliver(R"({"t":"ping","ts":7})");
    EXPECT_EQ(rig.channel->next_sent(), R"({"t":"pong","ts":7})");
    EXPECT_FALSE(rig.channel->next_sent(200ms)) << "file data went out over a full buffer";

    // One byte below the limit opens the gate, so the limit itself still counts as full. Nothing
    // else is sent or delivered here, so the loop has to notice the drop by itself.
    rig.channel->buffered = host::kFileSendBufferLimit - 1;
    EXPECT_EQ(rig.channel->next_sent(), R"({"t":"fdata","id":1,"data":"AAAA"})");
}

TEST(SessionLoop, TextsOfEachQueueKeepTheirOrder) {
    LoopRig rig;
    rig.channel->next_sent();
    rig.channel->next_sent();
    // Fills both queues in turn, 20 texts each.
    for (int i = 0; i < 20; ++i) {
        rig.outbox.send(fmt::format(R"({{"t":"chat","text":"{}"}})", i));
        rig.files.send(fmt::format(R"({{"t":"fend","id":{}}})", i));
    }
    // One counter per queue: how the two queues mix on the wire is left open, but within each the
    // numbers must rise by one from 0.
    int chat = 0, fend = 0;
    for (int i = 0; i < 40; ++i) {
        auto t = rig.channel->next_sent();
        // Stops the test on a missing text, since the next line reads it.
        ASSERT_TRUE(t);
        if (t->find("chat") != std::string::npos) {
            EXPECT_EQ(*t, fmt::format(R"({{"t":"chat","text":"{}"}})", chat++));
        } else {
            EXPECT_EQ(*t, fmt::format(R"({{"t":"fend","id":{}}})", fend++));
        }
    }
}

TEST(SessionLoop, NoChannelEndsWithoutAReason) {
    LoopRig rig(false);
    // The reason channel closes with nothing in it. A loop that never ended would also give
    // nullopt, but `end_reason` adds a failure in that case.
    EXPECT_EQ(rig.end_reason(), std::nullopt);
    EXPECT_EQ(rig.slot->get(), nullptr);
}

TEST(SessionLoop, AbortEndsTheLoopQuietly) {
    LoopRig rig;
    // One text received shows that the loop is running before it is aborted.
    rig.channel->next_sent();
    // Dropping the sender is the abort signal; no value is sent.
    rig.abort.reset();
    EXPECT_EQ(rig.end_reason(), std::nullopt);
    rig.channel->deliver(R"({"t":"ping","ts":1})");
    rig.channel->next_sent(50ms);  // the second first text may still be there
    // The ping delivered after the end must stay unanswered.
    EXPECT_FALSE(rig.channel->next_sent(200ms));
}

}  // namespace
