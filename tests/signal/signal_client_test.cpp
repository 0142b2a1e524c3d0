// The signalling client against small scripted servers.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/base64.hpp"
#include "core/net/signal_client.hpp"
#include "proto/relay/device_key.hpp"
#include "tests/signal/signal_support.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace asio = boost::asio;
using namespace core::net;
using namespace signaltest;
using Connected = std::expected<SignalConnection, SessionFailure>;

// Has no ice member, so a registration answered with it leaves the ICE slot as it was.
constexpr const char* kRegistered = R"({"t":"registered","device_id":"123456789"})";
// Serves two purposes: a wrong answer during the handshake, and a message that decodes to
// server::Presence{"987654321", true} once registered.
constexpr const char* kPresence = R"({"t":"presence","device_id":"987654321","online":true})";

// The credential follows from the user name: ice("late") carries "pw-late". Comparing the slot
// with ice(name) therefore tells which of several messages was stored last.
IceCreds ice(const std::string& user) { return IceCreds{{"turn:127.0.0.1:3478"}, user, "pw-" + user, 600}; }

// Writes only the first URL and escapes nothing, so it fits credentials with exactly one URL and
// no quotes or backslashes, as ice() makes them.
std::string ice_servers_json(const IceCreds& c) {
    return R"({"t":"ice_servers","urls":[")" + c.urls[0] + R"("],"username":")" + c.username +
           R"(","credential":")" + c.credential + R"(","ttl":)" + std::to_string(c.ttl) + "}";
}

// Reads the register message and checks it: layout, version, key, signature over context ‖ nonce.
void expect_valid_register(const std::string& text, const std::string& nonce_b64, const proto::relay::DeviceKey& key) {
    // The comparison is on the raw text, so it also fixes the order of the members and the absence
    // of spaces. What follows head, up to the closing quote and brace, is the signature.
    const std::string head = R"({"t":"register","version":1,"device_pubkey":")" + key.public_key_b64() + R"(","sig":")";
    // A failed ASSERT leaves only this function. The calling script goes on, so the client still
    // gets its answer and the test ends with the recorded failure.
    ASSERT_TRUE(text.starts_with(head)) << text;
    ASSERT_TRUE(text.ends_with("\"}")) << text;
    // Cuts away head in front and the two characters "} at the end, which leaves the bare
    // signature text.
    const auto sig = base::b64_decode_unpadded(text.substr(head.size(), text.size() - head.size() - 2));
    ASSERT_TRUE(sig);
    ASSERT_EQ(sig->size(), 64u);
    const auto nonce = base::b64_decode_unpadded(nonce_b64);
    // The signed message is rebuilt from the nonce the server sent, so a client that signed
    // another nonce, or left out the context, fails the verification below.
    base::Bytes msg(kRegisterContext.begin(), kRegisterContext.end());
    msg.insert(msg.end(), nonce->begin(), nonce->end());
    // With a nonce of 32 bytes this leaves 19 for the context.
    EXPECT_EQ(msg.size(), 51u);
    EXPECT_TRUE(proto::relay::verify_signature(key.public_key(), msg, *sig));
}

// Challenge, register, Registered; the usual opening of a script.
void register_client(Ws& ws, const proto::relay::DeviceKey& key) {
    // Each call makes its own nonce and checks the signature against it. The client's later
    // messages can be read from ws as soon as this returns.
    const auto nonce = random_nonce_b64();
    send_text(ws, challenge_json(nonce));
    expect_valid_register(read_text(ws), nonce, key);
    send_text(ws, kRegistered);
}

class SignalClient : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("TAVRUNE_CONFIG_DIR", (dir_ / "config").string());
        env_.set("TAVRUNE_MACHINE_FILE", (dir_ / "machine.json").string());
    }
    // Blocks until the handshake has ended one way or the other. The failure is returned, not
    // asserted, because many tests expect one.
    Connected connect(const std::string& url, std::chrono::milliseconds timeout = kSignalHandshakeTimeout) {
        return run(rt_, connect_signal(url, key_, timeout));
    }
    // Takes one result off the stream: a message or an error. Tests call it once for each result
    // they expect, in order.
    SignalResult<ServerMsg> recv(SignalConnection& c) { return run(rt_, recv_server_msg(c.stream)); }

    // Declared first and so destroyed last: the paths put into env_ lie inside this directory.
    testsupport::TempDir dir_;
    testsupport::ScopedEnv env_;
    core::async::Runtime rt_;
    proto::relay::DeviceKey key_ = proto::relay::generate_device_key();
};

TEST(SignalWsUrl, TrailingSlashesAndPaths) {
    // Every slash at the end goes before "/ws" is added, while the rest of the path stays:
    // ".../base/" becomes ".../base/ws", and three slashes give the same URL as none.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"wss://signal.example", "wss://signal.example/ws"},
        {"wss://signal.example/", "wss://signal.example/ws"},
        {"wss://signal.example///", "wss://signal.example/ws"},
        {"ws://127.0.0.1:8080/base/", "ws://127.0.0.1:8080/base/ws"},
        {"ws://127.0.0.1:8080/a/b", "ws://127.0.0.1:8080/a/b/ws"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(signal_ws_url(in), want) << in;
}

TEST(SignalErrorText, DisplayAndDebug) {
    struct Case {
        SignalError e;
        const char* display;
        const char* debug;
    };
    // The display text carries the message as it is, the debug text quotes and escapes it: slow
    // "down" keeps its plain quotes in the first and gets backslashes in the second.
    const std::vector<Case> cases = {
        {SignalError::closed(), "signal closed", "Closed"},
        {SignalError::protocol("trailing characters at line 1 column 3"),
         "protocol error: trailing characters at line 1 column 3",
         "Protocol(\"trailing characters at line 1 column 3\")"},
        {SignalError::server(ServerErrorCode::RateLimited, "slow \"down\""), "server error RateLimited: slow \"down\"",
         "Server(RateLimited, \"slow \\\"down\\\"\")"},
        {SignalError::server(ServerErrorCode::UnknownSession, "x"), "server error UnknownSession: x",
         "Server(UnknownSession, \"x\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.display_text(), c.display);
        EXPECT_EQ(c.e.debug_text(), c.debug);
    }
}

TEST_F(SignalClient, IceServersAroundTheChallengeAreKeptAndDoNotDisturbRegistration) {
    // Sends credentials at both points where they can interrupt the handshake: ahead of the
    // challenge, and while the client is answering it. The client has to take them in and still
    // wait for the message it needs.
    ScriptedServer server([&](Ws& ws) {
        send_text(ws, ice_servers_json(ice("before")));
        const auto nonce = random_nonce_b64();
        send_text(ws, challenge_json(nonce));
        send_text(ws, ice_servers_json(ice("between")));
        expect_valid_register(read_text(ws), nonce, key_);
        send_text(ws, kRegistered);  // without ice: the slot keeps "between"
        // Waits for a text the client does not send, which keeps the script from returning while
        // the client is still finishing its side.
        read_text(ws);
    });
    auto conn = connect(server.url());
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_EQ(conn->device_id, "123456789");
    EXPECT_EQ(ice_creds_slot().get(), ice("between"));
}

TEST_F(SignalClient, RegisteredWithIceReplacesTheSlot) {
    // Puts a different value in first, so the check at the end proves a replacement and not a
    // leftover.
    ice_creds_slot().set(ice("old"));
    ScriptedServer server([&](Ws& ws) {
        const auto nonce = random_nonce_b64();
        send_text(ws, challenge_json(nonce));
        read_text(ws);
        // The tag comes last here and the members of ice are in another order, so decoding must
        // not depend on "t" being read first.
        send_text(ws, R"({"ice":{"ttl":60,"urls":["stun:127.0.0.1:1"],"username":"u","credential":"c"},)"
                      R"("device_id":"555000111","t":"registered"})");
        read_text(ws);
    });
    auto conn = connect(server.url());
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_EQ(conn->device_id, "555000111");
    EXPECT_EQ(ice_creds_slot().get(), (IceCreds{{"stun:127.0.0.1:1"}, "u", "c", 60}));
}

TEST_F(SignalClient, UnusableNonceFailsWithSignFailed) {
    // 32 bytes is the right length, so the "padded" case can fail only for its padding: 32 bytes
    // make 43 characters and one "=".
    base::Bytes b32(32, 7);
    // The lengths lie one byte to either side of the accepted 32.
    const std::vector<std::pair<const char*, std::string>> nonces = {
        {"31 bytes", random_nonce_b64(31)},
        {"33 bytes", random_nonce_b64(33)},
        {"padded", base::b64_encode_padded(b32)},
        {"not base64", "***"},
        {"empty", ""},
    };
    for (const auto& [name, nonce] : nonces) {
        // The init-capture gives the script its own copy of the nonce.
        ScriptedServer server([&, nonce = nonce](Ws& ws) {
            send_text(ws, challenge_json(nonce));
            read_text(ws);
        });
        auto conn = connect(server.url());
        ASSERT_FALSE(conn) << name;
        // All the cases end in the same text: the client does not say what was wrong with the
        // nonce.
        EXPECT_EQ(conn.error().text(), "sign failed") << name;
    }
}

TEST_F(SignalClient, RegistrationFailureTable) {
    struct Case {
        const char* name;
        std::function<void(Ws&)> script;
        std::string want;
        // Empty when the failure carries no SignalError, as with a message of the wrong type.
        std::optional<SignalError> signal;
    };
    // Builds a script that lets the client register and then answers with reply. An empty reply
    // stands for a normal close instead. The returned function holds reply by value because it is
    // run after this call has ended.
    const auto after_register = [this](std::string reply) {
        return [this, reply](Ws& ws) {
            const auto nonce = random_nonce_b64();
            send_text(ws, challenge_json(nonce));
            read_text(ws);
            if (reply.empty()) {
                ws.close(websocket::close_code::normal);
                return;
            }
            send_text(ws, reply);
            read_text(ws);
        };
    };
    const std::vector<Case> cases = {
        {"server error", after_register(R"({"t":"error","code":"rate_limited","message":"too many registrations"})"),
         "server error RateLimited: too many registrations",
         SignalError::server(ServerErrorCode::RateLimited, "too many registrations")},
        {"other message", after_register(kPresence), "expected registered", std::nullopt},
        {"closed", after_register(""), "signal closed", SignalError::closed()},
        {"first not a challenge", [](Ws& ws) { send_text(ws, kPresence); read_text(ws); }, "expected challenge",
         std::nullopt},
        {"closed before the challenge", [](Ws& ws) { ws.close(websocket::close_code::normal); }, "signal closed",
         SignalError::closed()},
    };
    for (const auto& c : cases) {
        ScriptedServer server(c.script);
        auto conn = connect(server.url());
        ASSERT_FALSE(conn) << c.name;
        EXPECT_EQ(conn.error().text(), c.want) << c.name;
        // signal() gives a pointer that is null for other failures. Turning it into an optional
        // lets one comparison cover both the presence of the error and its content.
        EXPECT_EQ(conn.error().signal() ? std::optional<SignalError>(*conn.error().signal()) : std::nullopt, c.signal)
            << c.name;
    }
}

TEST_F(SignalClient, UndecodableFirstFrameIsAProtocolError) {
    ScriptedServer server([](Ws& ws) {
        // A complete challenge followed by a second object. The nonce "x" would be unusable too,
        // but decoding fails first, so the text is a protocol error and not "sign failed".
        send_text(ws, R"({"t":"challenge","version":1,"nonce":"x"} {})");
        read_text(ws);
    });
    auto conn = connect(server.url());
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().text().starts_with("protocol error: trailing characters")) << conn.error().text();
}

TEST_F(SignalClient, ReceivingSkipsControlAndBinaryFramesAndSurvivesBadTexts) {
    std::promise<void> done;
    ScriptedServer server([&](Ws& ws) {
        register_client(ws, key_);
        // The binary frame, ping and pong produce no result at all: the first recv below already
        // gets the error for "{nope".
        send_binary(ws, "\x01\x02");
        ws.ping({});
        ws.pong({});
        send_text(ws, "{nope");
        // The part before " x" is a valid presence, yet the whole text is refused. r2 is its
        // error, and r3 comes from the next text.
        send_text(ws, std::string(kPresence) + " x");
        send_text(ws, kPresence);
        send_text(ws, R"({"t":"error","code":"target_busy","message":"busy now"})");
        send_text(ws, R"({"t":"error","code":"no_such_code","message":"?"})");
        send_text(ws, ice_servers_json(ice("late")));
        send_text(ws, R"({"t":"bye","session_id":"s1","reason":null})");
        ws.close(websocket::close_code::normal);
    });
    auto conn = connect(server.url());
    ASSERT_TRUE(conn) << conn.error().text();

    auto r1 = recv(*conn);
    ASSERT_FALSE(r1);
    ASSERT_TRUE(std::holds_alternative<SignalError::Protocol>(r1.error().kind)) << r1.error().debug_text();

    auto r2 = recv(*conn);
    ASSERT_FALSE(r2);
    EXPECT_TRUE(r2.error().display_text().starts_with("protocol error: trailing characters")) << r2.error().display_text();

    auto r3 = recv(*conn);
    ASSERT_TRUE(r3) << r3.error().debug_text();
    EXPECT_EQ(*r3, ServerMsg(server::Presence{"987654321", true}));

    auto r4 = recv(*conn);
    ASSERT_FALSE(r4);
    EXPECT_EQ(r4.error(), SignalError::server(ServerErrorCode::TargetBusy, "busy now"));

    // An unknown error code makes the message undecodable, not a server error.
    auto r5 = recv(*conn);
    ASSERT_FALSE(r5);
    EXPECT_TRUE(std::holds_alternative<SignalError::Protocol>(r5.error().kind)) << r5.error().debug_text();

    // IceServers is stored, never returned.
    auto r6 = recv(*conn);
    ASSERT_TRUE(r6) << r6.error().debug_text();
    EXPECT_EQ(*r6, ServerMsg(server::Bye{"s1", std::nullopt}));
    EXPECT_EQ(ice_creds_slot().get(), ice("late"));

    // Asked twice because the closed state has to last: a further receive reports it again and
    // does not wait.
    EXPECT_EQ(recv(*conn), SignalResult<ServerMsg>(std::unexpected(SignalError::closed())));
    EXPECT_EQ(recv(*conn), SignalResult<ServerMsg>(std::unexpected(SignalError::closed())));
    // The sink knows of the close as well, so sending fails with the same error.
    EXPECT_EQ(run(rt_, send_client_msg(conn->sink, ClientMsg{client::SupportCancel{}})),
              SignalResult<void>(std::unexpected(SignalError::closed())));
}

TEST_F(SignalClient, AbandonedReceiveLosesNoMessage) {
    ScriptedServer server([&](Ws& ws) {
        register_client(ws, key_);
        // Sends only after the client's wait was abandoned and the client asked.
        EXPECT_EQ(read_text(ws), R"({"t":"query_presence","device_id":"987654321"})");
        send_text(ws, kPresence);
        read_text(ws);
    });
    auto conn = connect(server.url());
    ASSERT_TRUE(conn) << conn.error().text();

    using namespace asio::experimental::awaitable_operators;
    // The closure's captures are references and the coroutine uses them through the closure, which
    // lives until the end of this statement. That is long enough because run returns only when the
    // coroutine is done.
    auto raced = run(rt_, [&]() -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        // The operator cancels whichever side loses. The server stays silent until it is asked, so
        // the receive cannot finish within the 50 ms and is cancelled in mid-wait.
        auto r = co_await (recv_server_msg(conn->stream) || timer.async_wait(asio::use_awaitable));
        // Index 1 is the second operand, the timer.
        co_return r.index() == 1;
    }());
    EXPECT_TRUE(raced) << "the timer should have won";
    // An empty optional means nothing is waiting, neither a message nor an error left behind by
    // the cancelled receive.
    EXPECT_FALSE(try_recv_server_msg(conn->stream).has_value());

    auto sent = run(rt_, send_client_msg(conn->sink, ClientMsg{client::QueryPresence{"987654321"}}));
    ASSERT_TRUE(sent);
    run(rt_, [&]() -> asio::awaitable<int> {
        // Waits until the stream has something without taking it, so the try_recv below must find
        // the presence.
        co_await signal_ready(conn->stream);
        co_return 0;
    }());
    auto got = try_recv_server_msg(conn->stream);
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(*got);
    // Two layers to unwrap: the optional says that something was there, the result inside it that
    // it was a message.
    EXPECT_EQ(**got, ServerMsg(server::Presence{"987654321", true}));
}

TEST_F(SignalClient, ListenerThatNeverAnswersTimesOut) {
    auto server = ScriptedServer::silent();
    const auto start = std::chrono::steady_clock::now();
    // The short limit replaces the default so that the test does not have to wait for that.
    auto conn = connect(server->url(), std::chrono::milliseconds(300));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), "connection timed out");
    EXPECT_EQ(conn.error().signal(), nullptr);
    // The lower bound shows that the client waited out its limit and did not fail early for
    // another reason.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(5));

    // The same during a TLS handshake that never gets an answer.
    auto tls_server = ScriptedServer::silent();
    auto tls_url = tls_server->url();
    // Replaces the two characters "ws" by "wss" and keeps host and port.
    tls_url.replace(0, 2, "wss");
    auto tls = connect(tls_url, std::chrono::milliseconds(300));
    ASSERT_FALSE(tls);
    EXPECT_EQ(tls.error().text(), "connection timed out");
}

TEST_F(SignalClient, ConnectionFailuresCarryTheClientsText) {
    // A port nobody listens on.
    std::uint16_t port = 0;
    {
        asio::io_context ioc;
        // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, so
        // the number is known but nobody listens on it any more.
        tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        port = a.local_endpoint().port();
    }
    auto refused = connect("ws://127.0.0.1:" + std::to_string(port));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Connection refused");

    // The port is still closed, so an attempt to connect would give "Connection refused" again.
    // The other text shows that the URL is rejected before that.
    auto scheme = connect("http://127.0.0.1:" + std::to_string(port));
    ASSERT_FALSE(scheme);
    EXPECT_EQ(scheme.error().text(), "URL error: URL scheme not supported");
}

}  // namespace
