// The local signalling server's web API beside its WebSocket: discovery, presence and the support
// queue, asked raw over HTTP(S) and through the desktop program's own account client.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/account/account_client.hpp"
#include "core/account/http.hpp"
#include "core/net/signal_client.hpp"
#include "proto/relay/device_key.hpp"
#include "tests/account/fixture.hpp"
#include "tests/signal/signal_support.hpp"
#include "tests/support/test_support.hpp"
#include "tools/signal-server/fixture.hpp"

namespace {

using namespace core::net;
using namespace signaltest;
using core::account::HttpMethod;
using core::account::HttpRequest;
using nlohmann::json;
using tools::signal_server::SignalServer;

struct Reply {
    std::uint16_t status = 0;
    std::string body;
    json value() const { return json::parse(body, nullptr, false); }
};

class WebApi : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("TAVRUNE_CONFIG_DIR", (dir_.path() / "config").string());
        env_.set("TAVRUNE_MACHINE_FILE", (dir_.path() / "machine.json").string());
        env_.unset("TAVRUNE_CA_FILE");
    }

    void start(tools::signal_server::Options o = {}) {
        server_ = std::make_unique<SignalServer>(std::move(o));
        ASSERT_TRUE(server_->start());
    }
    std::string root() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

    Reply call(HttpMethod method, const std::string& url, std::optional<std::string> bearer = std::nullopt,
               std::optional<std::string> body = std::nullopt) {
        auto client = core::account::HttpClient::create(std::chrono::seconds(10));
        EXPECT_TRUE(client) << client.error().to_string();
        if (!client) return {};
        HttpRequest req{method, url, {}, std::move(body)};
        if (bearer) req.headers.emplace_back("Authorization", "Bearer " + *bearer);
        auto res = run(rt_, client->send(std::move(req)));
        EXPECT_TRUE(res) << res.error().to_string();
        if (!res) return {};
        return {res->status, res->body};
    }

    SignalConnection connect(const proto::relay::DeviceKey& key) {
        auto conn = run(rt_, connect_signal(server_->url(), key));
        EXPECT_TRUE(conn) << conn.error().text();
        if (!conn) throw std::runtime_error(conn.error().text());
        return std::move(*conn);
    }
    ServerMsg expect_msg(SignalConnection& c) {
        auto r = run(rt_, recv_server_msg(c.stream));
        EXPECT_TRUE(r) << r.error().debug_text();
        if (!r) throw std::runtime_error(r.error().debug_text());
        return std::move(*r);
    }
    void send(SignalConnection& c, ClientMsg m) {
        auto r = run(rt_, send_client_msg(c.sink, m));
        ASSERT_TRUE(r) << r.error().debug_text();
    }
    // A host that has raised one support request; its request id.
    std::string raise(SignalConnection& host, const std::string& name, const std::string& note) {
        send(host, client::SupportRequest{"K7M2Q9TX", name, note});
        return std::get<server::SupportQueued>(expect_msg(host)).request_id;
    }

    testsupport::TempDir dir_;
    testsupport::ScopedEnv env_;
    core::async::Runtime rt_;
    std::unique_ptr<SignalServer> server_;
};

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST_F(WebApi, InfoNamesTheAccountServiceGivenAndNoneWithout) {
    start({.accounts_url = "http://127.0.0.1:9/api/v1"});
    auto r = call(HttpMethod::Get, root() + "/api/v1/info");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.value(), json({{"accounts_url", "http://127.0.0.1:9/api/v1"}}));

    server_->set_accounts_url(std::nullopt);
    r = call(HttpMethod::Get, root() + "/api/v1/info?x=1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.value(), json::object());
}

TEST_F(WebApi, QueueListsRequestsAndAClaimHandsTheHostItsTicket) {
    start({.technician = "Ayşe Yılmaz"});
    const auto host_key = proto::relay::generate_device_key();
    const auto other_key = proto::relay::generate_device_key();
    auto host = connect(host_key);
    auto other = connect(other_key);
    const auto before = unix_now();
    const std::string first = raise(host, "Mehmet", "yazıcı çalışmıyor");
    const std::string second = raise(other, "Zeynep", "");

    auto r = call(HttpMethod::Get, root() + "/api/v1/team/queue", "ent-1");
    ASSERT_EQ(r.status, 200) << r.body;
    auto queue = core::account::read_queue(r.value());
    ASSERT_TRUE(queue) << r.body;
    ASSERT_EQ(queue->requests.size(), 2u);
    EXPECT_EQ(queue->requests[0].id, first);
    EXPECT_EQ(queue->requests[0].device_id, host.device_id);
    EXPECT_EQ(queue->requests[0].name, "Mehmet");
    EXPECT_EQ(queue->requests[0].note, "yazıcı çalışmıyor");
    EXPECT_FALSE(queue->requests[0].claimed_by.has_value());
    EXPECT_GE(queue->requests[0].created_at, before);
    EXPECT_LE(queue->requests[0].created_at, unix_now());
    EXPECT_EQ(queue->requests[1].id, second);

    r = call(HttpMethod::Post, root() + "/api/v1/team/queue/" + first + "/claim", "ent-1");
    ASSERT_EQ(r.status, 200) << r.body;
    auto claim = core::account::read_claim(r.value());
    ASSERT_TRUE(claim) << r.body;
    EXPECT_EQ(claim->device_id, host.device_id);
    EXPECT_EQ(claim->ticket.size(), 10u);
    EXPECT_EQ(expect_msg(host), ServerMsg(server::SupportClaimed{first, "Ayşe Yılmaz", claim->ticket}));

    // The claimed request has left the queue; a second claim of it finds nothing.
    r = call(HttpMethod::Get, root() + "/api/v1/team/queue", "ent-1");
    queue = core::account::read_queue(r.value());
    ASSERT_TRUE(queue) << r.body;
    ASSERT_EQ(queue->requests.size(), 1u);
    EXPECT_EQ(queue->requests[0].id, second);
    r = call(HttpMethod::Post, root() + "/api/v1/team/queue/" + first + "/claim", "ent-1");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.value(), json({{"error", "not_found"}}));

    // Every claim gets a ticket of its own.
    r = call(HttpMethod::Post, root() + "/api/v1/team/queue/" + second + "/claim", "ent-2");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto other_claim = core::account::read_claim(r.value());
    ASSERT_TRUE(other_claim);
    EXPECT_NE(other_claim->ticket, claim->ticket);
    EXPECT_EQ(std::get<server::SupportClaimed>(expect_msg(other)).ticket, other_claim->ticket);
}

TEST_F(WebApi, PresenceAnswersFromTheRegisteredDevices) {
    start();
    auto host = connect(proto::relay::generate_device_key());
    auto r = call(HttpMethod::Post, root() + "/api/v1/presence", "ent-1",
                  json({{"device_ids", {"123456789", host.device_id}}}).dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.value(), json({{"online", {host.device_id}}}));

    for (const std::string_view bad : {"", "[]", R"({"device_ids": [1]})", R"({"device_ids": "x"})", "{"}) {
        r = call(HttpMethod::Post, root() + "/api/v1/presence", "ent-1", std::string(bad));
        EXPECT_EQ(r.status, 400) << bad;
    }
}

TEST_F(WebApi, ADeviceStaysOnlineWhileAnyOfItsConnectionsLives) {
    start();
    const auto key = proto::relay::generate_device_key();
    auto first = connect(key);
    auto second = connect(key);
    const json ask = {{"device_ids", {first.device_id}}};
    const json online = {{"online", {first.device_id}}};
    EXPECT_EQ(call(HttpMethod::Post, root() + "/api/v1/presence", "ent-1", ask.dump()).value(), online);
    // The first one is party to a session: the bye of its close tells when the server saw it go.
    auto host = connect(proto::relay::generate_device_key());
    send(first, client::ConnectRequest{host.device_id, key.public_key_b64(), "A", std::nullopt, std::nullopt});
    const auto sid = std::get<server::SessionCreated>(expect_msg(first)).session_id;
    (void)expect_msg(host);
    { auto gone = std::move(first); }
    EXPECT_EQ(expect_msg(host), ServerMsg(server::Bye{sid, std::nullopt}));
    EXPECT_EQ(call(HttpMethod::Post, root() + "/api/v1/presence", "ent-1", ask.dump()).value(), online)
        << "one of its two connections closed";
    { auto gone = std::move(second); }
    EXPECT_TRUE(testsupport::eventually([&] {
        return call(HttpMethod::Post, root() + "/api/v1/presence", "ent-1", ask.dump()).value() ==
               json({{"online", json::array()}});
    }));
}

TEST_F(WebApi, QueueAndPresenceWantTheShortLivedToken) {
    start();
    auto host = connect(proto::relay::generate_device_key());
    const std::string id = raise(host, "Mehmet", "");
    struct Case {
        HttpMethod method;
        std::string path;
    };
    const Case cases[] = {{HttpMethod::Get, "/api/v1/team/queue"},
                          {HttpMethod::Post, "/api/v1/team/queue/" + id + "/claim"},
                          {HttpMethod::Post, "/api/v1/presence"}};
    for (const auto& c : cases) {
        const std::optional<std::string> bearers[] = {std::nullopt, "acc-1", "ent-", ""};
        for (const auto& bearer : bearers) {
            const auto r = call(c.method, root() + c.path, bearer, R"({"device_ids": []})");
            EXPECT_EQ(r.status, 401) << c.path << " with " << bearer.value_or("no token");
            EXPECT_EQ(r.value(), json({{"error", "unauthorized"}}));
        }
    }
    // Nothing was claimed on the way.
    EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(WebApi, OtherPathsAndMethodsStayNotFound) {
    start();
    const std::pair<HttpMethod, std::string> cases[] = {
        {HttpMethod::Get, "/"},
        {HttpMethod::Get, "/ws"},
        {HttpMethod::Get, "/api/v1"},
        {HttpMethod::Get, "/api/v1/me"},
        {HttpMethod::Post, "/api/v1/info"},
        {HttpMethod::Get, "/api/v1/presence"},
        {HttpMethod::Post, "/api/v1/team/queue"},
        {HttpMethod::Get, "/api/v1/team/queue/req-1/claim"},
        {HttpMethod::Post, "/api/v1/team/queue//claim"},
        {HttpMethod::Post, "/api/v1/team/queue/a/b/claim"},
        {HttpMethod::Delete, "/api/v1/team/queue/req-1"},
    };
    for (const auto& [method, path] : cases) {
        const auto r = call(method, root() + path, "ent-1");
        EXPECT_EQ(r.status, 404) << path;
    }
    // The WebSocket still serves after the plain requests.
    auto host = connect(proto::relay::generate_device_key());
    EXPECT_TRUE(proto::relay::check_id(host.device_id));
}

TEST_F(WebApi, ServedOverTlsBesideTheSecureWebSocket) {
    const auto ca = make_test_ca(dir_.path());
    env_.set("TAVRUNE_CA_FILE", ca.ca_cert.string());
    start({.cert_file = ca.server_cert, .key_file = ca.server_key, .accounts_url = "https://accounts.example/api/v1"});
    const auto r = call(HttpMethod::Get, "https://127.0.0.1:" + std::to_string(server_->port()) + "/api/v1/info");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.value(), json({{"accounts_url", "https://accounts.example/api/v1"}}));
}

// The desktop program's client against the server and the account fixture: discovery finds an
// external account service, whose short-lived token then opens the queue, the claim and presence.
TEST_F(WebApi, TheAccountClientReachesQueueClaimAndPresence) {
    accounttest::AccountServer accounts;
    start({.accounts_url = accounts.account_root(), .technician = "Ayşe Yılmaz"});
    auto host = connect(proto::relay::generate_device_key());
    const std::string id = raise(host, "Mehmet", "ekran donuyor");

    accounts.tokens("acc-web", "ref-web");
    core::account::AccountClient client(server_->url(), std::nullopt);
    run(rt_, client.replace_tokens(core::account::Tokens{"acc-web", "ref-web"}));
    EXPECT_TRUE(run(rt_, client.uses_external_accounts()));

    auto listed = run(rt_, client.team_request(HttpMethod::Get, "/team/queue"));
    ASSERT_TRUE(listed) << listed.error().code();
    auto queue = core::account::read_queue(*listed);
    ASSERT_TRUE(queue);
    ASSERT_EQ(queue->requests.size(), 1u);
    EXPECT_EQ(queue->requests[0].note, "ekran donuyor");

    auto claimed = run(rt_, client.team_request(HttpMethod::Post, "/team/queue/" + id + "/claim"));
    ASSERT_TRUE(claimed) << claimed.error().code();
    const auto claim = core::account::read_claim(*claimed);
    ASSERT_TRUE(claim);
    EXPECT_EQ(claim->device_id, host.device_id);
    EXPECT_EQ(std::get<server::SupportClaimed>(expect_msg(host)).by, "Ayşe Yılmaz");

    const auto online = run(rt_, client.presence({host.device_id, "123456789"}));
    EXPECT_EQ(online, (std::set<std::string>{host.device_id}));
    // One short-lived token served all three calls.
    EXPECT_EQ(accounts.requests("GET /api/v1/entitlement").size(), 1u);
}

}  // namespace
