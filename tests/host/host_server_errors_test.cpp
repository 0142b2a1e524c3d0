// Server errors that keep the connection (support failures, rate limits) against a scripted server.
#include <future>

#include <gtest/gtest.h>

#include "core/host/host_task.hpp"
#include "tests/host/host_harness.hpp"
#include "tests/signal/signal_support.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace hosttest;
namespace ev = core::host::event;

// The script sends its frames in one burst after the registration, and the events must come back
// in table order. A lost connection would show as a wrong or missing event, because the reconnect
// pause is longer than the waits.
TEST(HostServerErrors, SoftErrorsAreReportedAndTheConnectionStays) {
    struct Case {
        const char* frame;
        HostEvent want;
    };
    // For one and the same code the message decides the event: "queue is full" gives
    // SupportFailed, while "Support Queue: slow down" and "slow down" give ServerError. The
    // presence row's "ignored" is a marker for no event at all.
    const std::vector<Case> cases = {
        {R"({"t":"error","code":"rate_limited","message":"too many support requests"})",
         ev::SupportFailed{"too many support requests"}},
        {R"({"t":"error","code":"rate_limited","message":"queue is full"})", ev::SupportFailed{"queue is full"}},
        {R"({"t":"error","code":"rate_limited","message":"Support Queue: slow down"})",
         ev::ServerError{"Support Queue: slow down"}},
        {R"({"t":"error","code":"rate_limited","message":"slow down"})", ev::ServerError{"slow down"}},
        {R"({"t":"error","code":"bad_message","message":"unknown team"})", ev::SupportFailed{"unknown team"}},
        {R"({"t":"support_queued","request_id":"req-1","team_name":"Destek"})", ev::SupportQueued{"Destek"}},
        {R"({"t":"presence","device_id":"987654321","online":true})", ev::ClaimCode{"ignored", 0}},
        {R"({"t":"claim_code","code":"12345678","expires_in":600})", ev::ClaimCode{"12345678", 600}},
    };
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    env.set("TAVRUNE_CONFIG_DIR", (dir / "config").string());
    std::promise<void> release;
    auto released = release.get_future().share();
    auto script = [&](signaltest::Ws& ws) {
        signaltest::send_text(ws, signaltest::challenge_json(signaltest::random_nonce_b64()));
        (void)signaltest::read_text(ws);
        signaltest::send_text(ws, R"({"t":"registered","device_id":"123456789"})");
        // No reply is awaited between frames, so the host must take them from the stream one after
        // another.
        for (const auto& c : cases) signaltest::send_text(ws, c.frame);
        released.wait();
    };
    {
        signaltest::ScriptedServer server(script);
        // Also on an early return: the server joins the script.
        struct Release {
            std::promise<void>& p;
            // Set nowhere else, so it cannot throw for a second value. It runs before the server's
            // destructor because it was declared later.
            ~Release() { p.set_value(); }
        } release_script{release};
        core::async::Runtime rt;
        core::host::HostRunOptions o;
        o.timings.reconnect_pause = 60s;  // a reconnection would show as a missing event
        HostRun h(rt, core::host::HostConfig{server.url(), dir / "host.key", std::nullopt}, std::move(o));
        EXPECT_EQ(h.wait_registered(), "123456789");
        for (const auto& c : cases) {
            // Nothing is read for the marker row. Had presence produced an event, the next row
            // would receive it and fail the comparison.
            if (std::holds_alternative<ev::ClaimCode>(c.want) && std::get<ev::ClaimCode>(c.want).code == "ignored") continue;
            auto got = h.events.next();
            ASSERT_TRUE(got) << c.frame;
            EXPECT_EQ(*got, c.want) << c.frame << " gave " << describe(*got);
        }
        // Catches a surplus event after the last row, which the loop would not see.
        EXPECT_TRUE(h.events.collect(100ms).empty());
    }
}

}  // namespace
