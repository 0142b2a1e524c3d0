// A request that fails on a read error while the user is being asked, against a scripted server
// that plays the viewer's side of the pairing itself.
#include <future>

#include <gtest/gtest.h>

#include "core/host/host_task.hpp"
#include "proto/relay/mac.hpp"
#include "tests/host/host_harness.hpp"
#include "tests/signal/signal_support.hpp"
#include "tests/support/test_support.hpp"
#include "tools/signal-server/server_wire.hpp"

namespace {

using namespace hosttest;
namespace ev = core::host::event;
namespace net = core::net;
using tools::signal_server::decode_client_msg;
using tools::signal_server::encode_server_msg;

// The test and the server script take turns through promises: the password goes to the script once
// Registered shows it, the script reports the host's decision back, `asked` lets it send the
// broken frame, and `release` lets it finish.
TEST(HostRequestErrors, ReadErrorDuringConsentClosesTheQuestionAndKeepsTheConnection) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    env.set("TAVRUNE_CONFIG_DIR", (dir / "config").string());
    std::promise<std::string> password;
    std::promise<void> asked, release;
    auto password_f = password.get_future();
    auto asked_f = asked.get_future();
    auto released = release.get_future().share();
    std::promise<bool> mac_ok;
    auto mac_ok_f = mac_ok.get_future();

    auto script = [&](signaltest::Ws& ws) {
        signaltest::send_text(ws, signaltest::challenge_json(signaltest::random_nonce_b64()));
        auto reg = decode_client_msg(signaltest::read_text(ws));
        // Kept from the registration because the confirmation MAC covers the host's public key.
        const auto host_pub = std::get<net::client::Register>(*reg).device_pubkey;
        signaltest::send_text(ws, R"({"t":"registered","device_id":"123456789"})");

        const auto viewer_key = proto::relay::generate_device_key();
        const auto viewer_pub = viewer_key.public_key_b64();
        // Blocks until the test has read the password from Registered. The two IDs must match
        // those in the frames, or the two sides derive different keys.
        auto pake = proto::relay::start_pake(proto::relay::PeerRole::Viewer, password_f.get(), "987654321", "123456789");
        signaltest::send_text(ws, encode_server_msg(net::server::IncomingRequest{
                                      "s1", "987654321", viewer_pub, base::b64_encode_unpadded(pake.message())}));
        // The host's next message has to be its decision; std::get throws on another type.
        auto answer = decode_client_msg(signaltest::read_text(ws));
        const auto& decision = std::get<net::client::ConsentDecision>(*answer);
        auto key = proto::relay::finish_pake(std::move(pake), *proto::relay::decode_b64(*decision.pake_msg));
        const proto::relay::ConfirmItems items{"s1", "987654321", "123456789", viewer_pub, host_pub};
        // A correct MAC, so the host gets as far as asking the user.
        signaltest::send_text(ws, encode_server_msg(net::server::PakeConfirm{
                                      "s1", proto::relay::confirm_mac(*key, proto::relay::PeerRole::Viewer, items)}));
        // Despite its name this carries the decision, not a MAC check.
        mac_ok.set_value(decision.decision == net::ConsentDecision::AutoByPassword);
        // Without this wait the broken frame could arrive before the question is open and test
        // another state.
        asked_f.wait();
        signaltest::send_text(ws, "{not json");
        // A valid frame straight after the broken one: its event shows that the same connection is
        // still being read.
        signaltest::send_text(ws, R"({"t":"claim_code","code":"12345678","expires_in":600})");
        // Keeps the script, and with it the socket, in place while the test collects events.
        released.wait();
    };
    {
        // Declared before `unblock`, so it is destroyed after it: the promises are set first, then
        // the server joins the script.
        signaltest::ScriptedServer server(script);
        // On an early return the script must not wait for ever (the server joins it).
        struct Unblock {
            std::promise<std::string>& password;
            std::promise<void>& asked;
            std::promise<void>& release;
            ~Unblock() {
                // The unary plus turns each lambda into a plain function pointer, which gives the
                // list a single element type.
                for (auto f : {+[](Unblock& u) { u.password.set_value("-"); }, +[](Unblock& u) { u.asked.set_value(); },
                               +[](Unblock& u) { u.release.set_value(); }}) {
                    // Setting a promise twice throws, and each has its own try so that one does
                    // not stop the rest. At a normal end `password` and `asked` are already set
                    // and `release` is the new one.
                    try {
                        f(*this);
                    } catch (const std::future_error&) {
                    }
                }
            }
        } unblock{password, asked, release};
        core::async::Runtime rt;
        core::host::HostRunOptions o;
        o.timings.reconnect_pause = 60s;  // a reconnection would show as a missing event
        HostRun h(rt, core::host::HostConfig{server.url(), dir / "host.key", std::nullopt}, std::move(o));
        auto connecting = h.events.next();
        ASSERT_TRUE(connecting && std::holds_alternative<ev::Connecting>(*connecting));
        auto reg = h.events.until<ev::Registered>();
        ASSERT_TRUE(reg);
        // Lets the script start the pairing; the host has registered by now and waits for a
        // request.
        password.set_value(reg->password);
        auto ask = h.events.next();
        ASSERT_TRUE(ask);
        EXPECT_EQ(*ask, (HostEvent{ev::IncomingRequest{"987654321", std::nullopt, 30}})) << describe(*ask);
        EXPECT_TRUE(mac_ok_f.get());
        asked.set_value();

        // Exactly four events: a dropped connection would add a SignalError, and the 60 s pause
        // would keep a reconnection out of this window.
        auto events = h.events.collect(500ms);
        ASSERT_EQ(events.size(), 4u) << describe(events);
        EXPECT_EQ(events[0], HostEvent{ev::ConsentClosed{}});
        // The viewer's confirmation used the password up: a fresh one is shown.
        ASSERT_TRUE(std::holds_alternative<ev::Password>(events[1]));
        EXPECT_NE(std::get<ev::Password>(events[1]).text, reg->password);
        ASSERT_TRUE(std::holds_alternative<ev::Log>(events[2]));
        // Compares the prefix only, as the rest is the parser's own wording.
        EXPECT_TRUE(std::get<ev::Log>(events[2]).text.starts_with("handshake failed: protocol error: "))
            << std::get<ev::Log>(events[2]).text;
        // Coming last, it proves the order: the failed request was wound up before the next frame
        // was handled.
        EXPECT_EQ(events[3], (HostEvent{ev::ClaimCode{"12345678", 600}}));
    }
}

}  // namespace
