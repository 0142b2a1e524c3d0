// The HTTP layer: large bodies, the whole-request deadline, TLS trust.
#include <gtest/gtest.h>

#include <chrono>

#include "core/account/account_client.hpp"
#include "core/account/http.hpp"
#include "fixture.hpp"
#include "tests/support/test_support.hpp"

namespace ca = core::account;
using accounttest::AccountServer;
using accounttest::ServerOptions;
using accounttest::TestRuntime;
using namespace std::chrono_literals;

namespace {

// Members are destroyed in reverse order, so the runtime's threads are joined before the
// environment and the directory go.
class HttpTest : public ::testing::Test {
protected:
    HttpTest() {
        env.set("TAVRUNE_CONFIG_DIR", dir.path().string());
        env.set("TAVRUNE_MACHINE_FILE", (dir / "machine.json").string());
        // Each test starts without an extra CA; those that need the test CA set the variable
        // themselves.
        env.unset("TAVRUNE_CA_FILE");
    }
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    TestRuntime rt;
};

}  // namespace

TEST_F(HttpTest, TwentyMebibyteBodyArrivesWhole) {
    AccountServer server;
    auto client = ca::HttpClient::create(15s);
    ASSERT_TRUE(client);
    // 20 * 1048576 + 7 = 20971527 bytes, an odd length that is no multiple of a usual buffer size.
    constexpr std::size_t kSize = 20u * 1024 * 1024 + 7;
    ca::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/_fixture/blob?size=" + std::to_string(kSize);
    auto res = rt.run(client->send(req));
    ASSERT_TRUE(res) << res.error().to_string();
    EXPECT_EQ(res->status, 200);
    ASSERT_EQ(res->body.size(), kSize);
    std::size_t wrong = 0;
    // Byte i must be i % 251. As 251 is prime, the pattern does not line up with power-of-two
    // buffers: byte 65536 is 25, not 0, so a repeated or shifted chunk shows up. Mismatches are
    // counted and checked once, not asserted 20 million times.
    for (std::size_t i = 0; i < kSize; ++i) wrong += static_cast<unsigned char>(res->body[i]) != i % 251;
    EXPECT_EQ(wrong, 0u);
}

TEST_F(HttpTest, BodyLimitIsEnforced) {
    AccountServer server;
    auto client = ca::HttpClient::create(15s, 1000);
    ASSERT_TRUE(client);
    ca::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/_fixture/blob?size=1001";
    // The limit is inclusive: 1001 bytes fail and 1000 pass. The same client serves both, so a
    // refused body must not leave it unusable.
    EXPECT_FALSE(rt.run(client->send(req)));
    req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/_fixture/blob?size=1000";
    EXPECT_TRUE(rt.run(client->send(req)));
}

TEST_F(HttpTest, ConnectionRefusedIsAnError) {
    std::uint16_t port = 0;
    {
        AccountServer server;  // its port is free again once it stops
        // The number is copied out because the server object ends with this scope, and its
        // destructor waits for the process to exit.
        port = server.port();
    }
    auto client = ca::HttpClient::create(5s);
    ca::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/info";
    auto res = rt.run(client->send(req));
    ASSERT_FALSE(res);
}

TEST_F(HttpTest, HeaderInjectionIsRefused) {
    auto client = ca::HttpClient::create(5s);
    ca::HttpRequest req;
    req.url = "http://127.0.0.1:9/x";
    // On the wire the CR LF would end the Authorization line and start X-Evil as a header of its
    // own.
    req.headers.emplace_back("Authorization", "Bearer a\r\nX-Evil: 1");
    EXPECT_FALSE(rt.run(client->send(req)));
}

TEST_F(HttpTest, HttpsNeedsTheTestCa) {
    const auto pki = accounttest::make_test_pki(dir.path());
    AccountServer server(ServerOptions{.cert = pki.server_cert, .key = pki.server_key});
    {
        ca::AccountClient c(server.signalling(), std::nullopt);
        EXPECT_EQ(c.base(), server.web_base());
        auto r = rt.run(c.accounts_url());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), "network");
    }
    // The log is read over the plain control port, so it works whatever the TLS outcome. Empty
    // means the client gave up before any HTTP request got through.
    EXPECT_TRUE(server.requests("GET /api/v1/info").empty());

    env.set("TAVRUNE_CA_FILE", pki.ca_cert.string());
    ca::AccountClient c(server.signalling(), std::nullopt);
    auto r = rt.run(c.accounts_url());
    ASSERT_TRUE(r) << r.error().code() << ": "
                   << std::get<ca::AccountError::Network>(r.error().value).text;
    EXPECT_EQ(*r, server.web_base());
    // The log is cumulative, so one entry also confirms that the first client left none. The
    // request by name below uses the same route and has to come after this count.
    EXPECT_EQ(server.requests("GET /api/v1/info").size(), 1u);

    // By name as well (SNI and the DNS entry of the certificate).
    ca::HttpRequest by_name;
    by_name.url = "https://localhost:" + std::to_string(server.port()) + "/api/v1/info";
    auto named = rt.run(c.http().send(by_name));
    ASSERT_TRUE(named) << named.error().to_string();
    EXPECT_EQ(named->status, 200);
}

TEST_F(HttpTest, HttpsRefusesACertificateForAnotherHost) {
    const auto pki = accounttest::make_test_pki(dir.path(), "DNS:other.example");
    AccountServer server(ServerOptions{.cert = pki.server_cert, .key = pki.server_key});
    env.set("TAVRUNE_CA_FILE", pki.ca_cert.string());
    auto client = ca::HttpClient::create(5s);
    ASSERT_TRUE(client);
    for (const char* host : {"127.0.0.1", "localhost"}) {
        ca::HttpRequest req;
        req.url = std::string("https://") + host + ":" + std::to_string(server.port()) + "/api/v1/info";
        EXPECT_FALSE(rt.run(client->send(req))) << host;
    }
    EXPECT_TRUE(server.requests("GET /api/v1/info").empty());
}
