// select_signal_or_command against a scripted signalling server: random choice among ready
// sources, nothing lost, a fresh timer per call, a closed command channel as Shutdown.
#include <future>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "core/host/signal_wait.hpp"
#include "tests/host/host_harness.hpp"
#include "tests/signal/signal_support.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace hosttest;
namespace host = core::host;
namespace net = core::net;

// Registers the client, sends `frames`, says so, then keeps the connection until released.
signaltest::ScriptedServer::Script serve_frames(std::vector<std::string> frames, std::shared_ptr<std::promise<void>> sent,
                                                std::shared_future<void> release) {
    // The closure owns its frames, so they outlive the call that built it. The promise sits behind
    // a shared_ptr because a promise can't be copied, and capturing one directly would make the
    // closure uncopyable too.
    return [frames = std::move(frames), sent, release](signaltest::Ws& ws) {
        signaltest::send_text(ws, signaltest::challenge_json(signaltest::random_nonce_b64()));
        (void)signaltest::read_text(ws);
        signaltest::send_text(ws, R"({"t":"registered","device_id":"123456789"})");
        for (const auto& f : frames) signaltest::send_text(ws, f);
        // Signals only that the frames were written. The client may not have queued them yet,
        // which is why until_queued exists as a separate wait.
        sent->set_value();
        // Holding the script here keeps the connection open, so a test sees silence rather than a
        // close once the frames run out.
        release.wait();
    };
}

// The code is the plain decimal index, so a test can turn it back with stoi and check order: 7
// gives "code":"7".
std::string claim_code_json(int i) {
    return R"({"t":"claim_code","code":")" + std::to_string(i) + R"(","expires_in":600})";
}

class Select : public ::testing::Test {
protected:
    void SetUp() override { env_.set("TAVRUNE_CONFIG_DIR", (dir_ / "config").string()); }
    // Runs even when an ASSERT left the test early. Without it the script would stay blocked in
    // release.wait() while the fixture's members are destroyed.
    void TearDown() override { release(); }
    void release() {
        // Setting a promise twice throws, and a test may release early before TearDown does so
        // again, hence the flag.
        if (!released_) release_.set_value();
        released_ = true;
    }

    // Connects to a scripted server that sends `frames`, and waits until it has written them.
    net::SignalConnection connect(std::vector<std::string> frames) {
        auto sent = std::make_shared<std::promise<void>>();
        auto done = sent->get_future();
        server_ = std::make_unique<signaltest::ScriptedServer>(serve_frames(std::move(frames), sent, release_future_));
        auto c = run(rt_, net::connect_signal(server_->url(), key_));
        EXPECT_TRUE(c.has_value());
        // The wait is bounded so that a stuck handshake shows up as a failed expectation instead
        // of hanging the test here.
        EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
        return std::move(*c);
    }
    // Until the connection's reader has queued a message here (it takes nothing).
    void until_queued(net::SignalConnection& c) { run(rt_, net::signal_ready(c.stream)); }
    // Reads commands from the fixture's rx_, so a test has to assign the channel pair before its
    // first call.
    host::SignalOrCommand select(net::SignalConnection& c, std::chrono::milliseconds timer) {
        return run(rt_, host::select_signal_or_command(c.stream, rx_, timer));
    }

    testsupport::TempDir dir_;
    testsupport::ScopedEnv env_;
    core::async::Runtime rt_;
    proto::relay::DeviceKey key_ = proto::relay::generate_device_key();
    std::promise<void> release_;
    // Initialised from release_, so it must stay declared after it. Being shared, it can be copied
    // into a script and still be kept here.
    std::shared_future<void> release_future_ = release_.get_future().share();
    bool released_ = false;
    std::unique_ptr<signaltest::ScriptedServer> server_;
    host::HostCommandSender tx_;
    host::HostCommandReceiver rx_;
};

TEST_F(Select, ReadySourcesAreTakenInRandomOrderAndNothingIsLost) {
    constexpr int kEach = 40;
    std::vector<std::string> frames;
    for (int i = 0; i < kEach; ++i) frames.push_back(claim_code_json(i));
    auto conn = connect(frames);
    std::tie(tx_, rx_) = host::make_host_command_channel();
    // All 40 commands are queued before the first select. At most 39 can be gone when the 40th
    // call starts, so the command side is ready throughout the first half.
    for (int i = 0; i < kEach; ++i) tx_.send(host::command::SendChat{std::to_string(i)});

    std::vector<int> msgs, cmds;
    int msgs_in_first_half = 0;
    // 80 calls for 80 items: each call must yield exactly one, and a timer expiry in between fails
    // the test.
    for (int call = 0; call < 2 * kEach; ++call) {
        // However late the reader queues what arrived, both sources are ready at every call of the
        // first half.
        if (call < kEach && msgs.size() < static_cast<std::size_t>(kEach)) until_queued(conn);
        auto got = select(conn, 10s);
        if (auto* item = std::get_if<SignalResult<ServerMsg>>(&got)) {
            ASSERT_TRUE(item->has_value());
            msgs.push_back(std::stoi(std::get<net::server::ClaimCode>(**item).code));
            if (call < kEach) ++msgs_in_first_half;
        } else if (auto* c = std::get_if<host::HostCommand>(&got)) {
            cmds.push_back(std::stoi(std::get<host::command::SendChat>(*c).text));
        } else {
            FAIL() << "timer expired with sources ready";
        }
    }
    std::vector<int> want(kEach);
    std::iota(want.begin(), want.end(), 0);
    // Comparing with 0..39 in sequence catches loss, duplicates and reordering within a source;
    // how the two sources interleave is left free.
    EXPECT_EQ(msgs, want);
    EXPECT_EQ(cmds, want);
    // Both sources were ready for the whole first half: each must have been picked often.
    EXPECT_GT(msgs_in_first_half, 5);
    // Passing counts are 6 to 34 out of 40. An even choice centres on 20 with a standard deviation
    // of about 3.2, so a chance failure is very rare, while a fixed preference for one source
    // would give 0 or 40.
    EXPECT_LT(msgs_in_first_half, kEach - 5);
}

TEST_F(Select, TimerIsFreshPerCallAndLaterItemsWait) {
    auto conn = connect({});
    std::tie(tx_, rx_) = host::make_host_command_channel();
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(std::holds_alternative<host::TimerExpired>(select(conn, 100ms)));
    // Only the lower bound is checked, since a busy machine may wake the waiter late but the timer
    // must not fire early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    // A second call gets a timer of its own.
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(std::holds_alternative<host::TimerExpired>(select(conn, 100ms)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

    // A command arriving while waiting wins over the timer.
    std::thread late([this] {
        // The pause gives the main thread time to enter select with nothing ready, so the command
        // has to wake a call already waiting.
        std::this_thread::sleep_for(50ms);
        tx_.send(host::command::EndSession{});
    });
    auto got = select(conn, 10s);
    // Joined before the ASSERT below, which returns on failure; destroying a thread that is still
    // joinable would terminate the process.
    late.join();
    ASSERT_TRUE(std::holds_alternative<host::HostCommand>(got));
    EXPECT_TRUE(std::holds_alternative<host::command::EndSession>(std::get<host::HostCommand>(got)));
}

TEST_F(Select, ExpiredTimerCompetesWithReadyCommands) {
    auto conn = connect({});
    std::tie(tx_, rx_) = host::make_host_command_channel();
    int timers = 0, commands = 0;
    for (int i = 0; i < 40; ++i) {
        // Tops the queue up to one command. When the timer won the last round its command is still
        // waiting, so sending again would let the queue grow.
        if (rx_.size() == 0) tx_.send(host::command::RenewPassword{});
        // The server sent no frames and the timer is due at once, so the contest is between timer
        // and command alone.
        auto got = select(conn, 0ms);
        if (std::holds_alternative<host::TimerExpired>(got)) ++timers;
        if (std::holds_alternative<host::HostCommand>(got)) ++commands;
    }
    EXPECT_GT(timers, 3);
    EXPECT_GT(commands, 3);
}

TEST_F(Select, ClosedCommandChannelCountsAsShutdown) {
    auto conn = connect({});
    std::tie(tx_, rx_) = host::make_host_command_channel();
    tx_.send(host::command::RenewPassword{});
    // Dropping the sender closes the channel while one command is still queued.
    tx_.reset();
    // What was queued still comes first, then Shutdown every time.
    auto first = select(conn, 10s);
    ASSERT_TRUE(std::holds_alternative<host::HostCommand>(first));
    EXPECT_TRUE(std::holds_alternative<host::command::RenewPassword>(std::get<host::HostCommand>(first)));
    // Repeated to show that Shutdown is a lasting answer of a closed channel, not a single event.
    for (int i = 0; i < 3; ++i) {
        auto got = select(conn, 10s);
        ASSERT_TRUE(std::holds_alternative<host::HostCommand>(got));
        EXPECT_TRUE(std::holds_alternative<host::command::Shutdown>(std::get<host::HostCommand>(got)));
    }
}

TEST_F(Select, ServerErrorsComeAsItemsAndClosedEndsTheStream) {
    // The first frame is a well-formed error report, the second isn't valid JSON. Each should
    // arrive as one failed item, and the first must not end the stream.
    auto conn = connect({R"({"t":"error","code":"rate_limited","message":"slow down"})", "{not json"});
    std::tie(tx_, rx_) = host::make_host_command_channel();
    auto first = select(conn, 10s);
    auto* e1 = std::get_if<SignalResult<ServerMsg>>(&first);
    ASSERT_TRUE(e1 && !e1->has_value());
    EXPECT_EQ(e1->error(), net::SignalError::server(net::ServerErrorCode::RateLimited, "slow down"));
    auto second = select(conn, 10s);
    auto* e2 = std::get_if<SignalResult<ServerMsg>>(&second);
    ASSERT_TRUE(e2 && !e2->has_value());
    EXPECT_TRUE(std::holds_alternative<net::SignalError::Protocol>(e2->error().kind));
    release();  // the script ends and the server's side of the connection goes
    // Has to follow release(), or the script would still be blocked when its server is destroyed.
    server_.reset();
    auto third = select(conn, 10s);
    auto* e3 = std::get_if<SignalResult<ServerMsg>>(&third);
    ASSERT_TRUE(e3 && !e3->has_value());
    EXPECT_TRUE(e3->error().is_closed());
}

}  // namespace
