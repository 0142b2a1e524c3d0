// The account client against the local account service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>

#include "core/account/account_client.hpp"
#include "fixture.hpp"
#include "tests/support/test_support.hpp"

namespace ca = core::account;
using accounttest::AccountServer;
using accounttest::ServerOptions;
using accounttest::TestRuntime;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Gives each test its own directory, environment and runtime. Members are destroyed in reverse
// order, so rt goes first, while the directory and the environment settings still exist.
class AccountClientTest : public ::testing::Test {
protected:
    AccountClientTest() {
        // Points the configuration and the machine file into the temporary directory, and clears
        // the CA setting so that a value from the developer's shell cannot affect the tests.
        env.set("TAVRUNE_CONFIG_DIR", dir.path().string());
        env.set("TAVRUNE_MACHINE_FILE", (dir / "machine.json").string());
        env.unset("TAVRUNE_CA_FILE");
    }

    // Each call builds a new client, with the same session file within one test.
    std::shared_ptr<ca::AccountClient> client_for(const AccountServer& s, ca::AccountClient::Options o = {}) {
        return std::make_shared<ca::AccountClient>(s.signalling(), session_file(), o);
    }
    std::filesystem::path session_file() const { return dir / "session.json"; }

    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    TestRuntime rt;
};

// Logs in and returns the pair without installing it; tests that need a signed-in client pass it
// to replace_tokens. The failed expectations do not stop the test, so a failed login yields an
// empty pair.
ca::Tokens sign_in(TestRuntime& rt, ca::AccountClient& c) {
    auto reply = rt.run(c.post_public("/auth/login", json{{"password", "parola12345"}, {"email", "tech@example.com"}}));
    EXPECT_TRUE(reply);
    auto tokens = ca::read_tokens(reply.value_or(json()));
    EXPECT_TRUE(tokens);
    return tokens.value_or(ca::Tokens{});
}

// Entry i has the ID 100000000 + i, which keeps nine digits and lets the presence tests work out
// an ID from its index.
json devices_json(std::size_t n, bool online) {
    json list = json::array();
    for (std::size_t i = 0; i < n; ++i) {
        list.push_back({{"device_id", std::to_string(100000000 + i)}, {"alias", "pc"}, {"unattended", false},
                        {"online", online}});
    }
    return list;
}

}  // namespace

TEST_F(AccountClientTest, RequestBodiesAreCompactWithAscendingKeys) {
    AccountServer server;
    auto c = client_for(server);
    sign_in(rt, *c);
    auto logins = server.requests("POST /api/v1/auth/login");
    ASSERT_EQ(logins.size(), 1u);
    // sign_in names the password first, but the object type sorts its keys, so the email leads.
    // The comparison is with the exact text, so added blanks would fail too.
    EXPECT_EQ(logins[0]["body"], R"({"email":"tech@example.com","password":"parola12345"})");
    EXPECT_EQ(logins[0]["content_type"], "application/json");
    EXPECT_TRUE(logins[0]["authorization"].is_null());
}

TEST_F(AccountClientTest, DiscoveryAfter404IsCachedForTheRun) {
    AccountServer server;
    server.script({{"route", "GET /api/v1/info"}, {"status", 404}, {"body", {{"error", "not_found"}}}});
    auto c = client_for(server);
    EXPECT_EQ(rt.run(c->accounts_url()), server.web_base());
    // The server now advertises another address. A client that asked again would return it, so the
    // unchanged answer and the single request show that the fallback was kept.
    server.config({{"accounts_url", "http://127.0.0.1:9/api/v1"}});
    EXPECT_EQ(rt.run(c->accounts_url()), server.web_base());
    EXPECT_FALSE(rt.run(c->uses_external_accounts()));
    EXPECT_EQ(server.requests("GET /api/v1/info").size(), 1u);
}

TEST_F(AccountClientTest, DiscoveryIsRetriedAfterATransportFailure) {
    AccountServer server;
    server.config({{"accounts_url", " http://127.0.0.1:9/accounts/v1/ "}});
    server.script({{"route", "GET /api/v1/info"}, {"delay", 3}});  // stalls once, then answers
    // The scripted stall of 3 s outlasts the 700 ms timeout, so the first lookup fails. Unlike the
    // 404 case, this leaves nothing cached, and the next call asks again.
    auto c = client_for(server, {.timeout = 700ms});
    auto first = rt.run(c->accounts_url());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().code(), "network");
    // The configured value has blanks around it and a slash at the end; the client is expected to
    // drop both.
    EXPECT_EQ(rt.run(c->accounts_url()), "http://127.0.0.1:9/accounts/v1");
    EXPECT_TRUE(rt.run(c->uses_external_accounts()));
    EXPECT_EQ(server.requests("GET /api/v1/info").size(), 2u);
}

TEST_F(AccountClientTest, DiscoveryFallsBackToBaseForRefusedAddresses) {
    // Plain http to a host that is not loopback, a value that is not a string, and a URL with a
    // user part. Each leads to the signalling server's own root instead of an error.
    for (json value : {json("http://10.0.0.5:8080/api/v1"), json(5), json("https://u@acc.example.com")}) {
        AccountServer server;
        server.config({{"accounts_url", value}});
        auto c = client_for(server);
        EXPECT_EQ(rt.run(c->accounts_url()), server.web_base()) << value.dump();
    }
}

// No pair is installed, so the call has to fail before a request leaves.
TEST_F(AccountClientTest, SendAuthedSignedOutSendsNothing) {
    AccountServer server;
    auto c = client_for(server);
    auto r = rt.run(c->me());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ca::AccountError::logged_out());
    EXPECT_TRUE(server.requests("GET /api/v1/me").empty());
}

TEST_F(AccountClientTest, TwoConcurrent401sCauseOneRefresh) {
    AccountServer server;
    auto c = client_for(server);
    const auto tokens = sign_in(rt, *c);
    // The access token is bad but the refresh token is good, so a 401 can be cured by one renewal.
    rt.run(c->replace_tokens(ca::Tokens{"stale", tokens.refresh_token}));
    // The delays make the calls overlap: both get their 401 after about 0.1 s, while the renewal
    // takes 0.4 s, so the second caller finds it still running and has to share it.
    server.delay("POST /api/v1/auth/refresh", 0.4);
    server.delay("GET /api/v1/me", 0.1);

    auto a = rt.spawn(c->me());
    auto b = rt.spawn(c->me());
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_TRUE(ra) << ra.error().code();
    ASSERT_TRUE(rb) << rb.error().code();
    EXPECT_EQ(ra->email, "tech@example.com");

    EXPECT_EQ(server.requests("POST /api/v1/auth/refresh").size(), 1u);
    const auto mes = server.requests("GET /api/v1/me");
    // Each call asks twice, first with the stale token and then with the renewed one, which makes
    // four requests, two of them with acc-2.
    ASSERT_EQ(mes.size(), 4u);
    int renewed = 0;
    for (const auto& r : mes) renewed += r["authorization"] == "Bearer acc-2" ? 1 : 0;
    EXPECT_EQ(renewed, 2);
    EXPECT_EQ(rt.run(c->current_tokens()), (ca::Tokens{"acc-2", "ref-2"}));
    // The test does not call save_session, so this text shows that the renewal itself writes the
    // new pair to disk.
    EXPECT_EQ(testsupport::read_text(session_file()), R"({"access_token":"acc-2","refresh_token":"ref-2"})");
    struct stat st {};
    ASSERT_EQ(::stat(session_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AccountClientTest, RefreshOutcomes) {
    const std::string saved = R"({"access_token":"old","refresh_token":"ref-old"})";
    // A 400 or 401 from the refresh route ends the sign-in and removes both file and pair. The
    // other answers may be passing trouble, so both stay. Success means status 200 with both
    // tokens: the 201 with a full pair and the 200 without a refresh token are reported as
    // "unknown" with their status.
    const struct {
        int status;
        json body;
        std::optional<ca::AccountError> error;
        bool file_kept;
        bool tokens_kept;
    } cases[] = {
        {400, {{"error", "invalid_token"}}, ca::AccountError::logged_out(), false, false},
        {401, {{"error", "invalid_token"}}, ca::AccountError::logged_out(), false, false},
        {500, {{"error", "server_down"}}, ca::AccountError{ca::AccountError::Api{"server_down", 500}}, true, true},
        {503, nullptr, ca::AccountError{ca::AccountError::Api{"unknown", 503}}, true, true},
        {201, {{"access_token", "a"}, {"refresh_token", "r"}}, ca::AccountError{ca::AccountError::Api{"unknown", 201}},
         true, true},
        {200, {{"access_token", "a"}}, ca::AccountError{ca::AccountError::Api{"unknown", 200}}, true, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.status);
        AccountServer server;
        auto c = client_for(server);
        const ca::Tokens old{"old", "ref-old"};
        // Sets up the file as well as the pair in memory, because the cases check what becomes of
        // each.
        c->save_session(old);
        rt.run(c->replace_tokens(old));
        server.script({{"route", "POST /api/v1/auth/refresh"}, {"status", k.status}, {"body", k.body}});
        auto r = rt.run(c->me());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), *k.error);
        EXPECT_EQ(std::filesystem::exists(session_file()), k.file_kept);
        if (k.file_kept) {
            EXPECT_EQ(testsupport::read_text(session_file()), saved);
        }
        EXPECT_EQ(rt.run(c->current_tokens()).has_value(), k.tokens_kept);
        // A failed renewal must not be followed by a repeat of the original request.
        EXPECT_EQ(server.requests("GET /api/v1/me").size(), 1u);
        const auto refreshes = server.requests("POST /api/v1/auth/refresh");
        ASSERT_EQ(refreshes.size(), 1u);
        EXPECT_EQ(refreshes[0]["body"], R"({"refresh_token":"ref-old"})");
        EXPECT_TRUE(refreshes[0]["authorization"].is_null());
    }
}

// The service refuses even the token it has just renewed: the sign-in is over, and what was kept
// for it goes as at sign-out, so the next start does not sign back in with it.
TEST_F(AccountClientTest, RenewedTokenRefusedAgainEndsTheSignInAndForgetsIt) {
    AccountServer server;
    auto c = client_for(server);
    const auto tokens = sign_in(rt, *c);
    c->save_session(tokens);
    rt.run(c->replace_tokens(tokens));
    // The first 401 sets off the renewal and the second refuses the renewed token. A single one
    // would let the repeat succeed.
    server.script({{"route", "GET /api/v1/me"}, {"status", 401}, {"times", 2}});
    auto r = rt.run(c->me());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ca::AccountError::logged_out());
    EXPECT_EQ(server.requests("POST /api/v1/auth/refresh").size(), 1u);
    EXPECT_EQ(rt.run(c->current_tokens()), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(session_file()));

    // Signed out: the next call asks nothing.
    auto again = rt.run(c->me());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), ca::AccountError::logged_out());
    EXPECT_EQ(server.requests("GET /api/v1/me").size(), 2u);
}

// A sign-in made while the renewed token was being refused keeps its own pair and file.
TEST_F(AccountClientTest, ASignInDuringTheRefusedRepeatIsKept) {
    AccountServer server;
    auto c = client_for(server);
    const auto tokens = sign_in(rt, *c);
    c->save_session(tokens);
    rt.run(c->replace_tokens(tokens));
    // The scripts are used in order: the first 401 comes at once and leads to the renewal, the
    // second holds the repeated request for a second. That second is the window for the new
    // sign-in.
    server.script({{"route", "GET /api/v1/me"}, {"status", 401}});
    server.script({{"route", "GET /api/v1/me"}, {"status", 401}, {"delay", 1.0}});
    auto pending = rt.spawn(c->me());
    // Waits until the repeat has reached the server. Installing the newer pair earlier could let
    // the repeat use it, and the test would no longer cover the race.
    ASSERT_TRUE(testsupport::eventually([&] { return server.requests("GET /api/v1/me").size() == 2; }));
    const ca::Tokens newer{"acc-new", "ref-new"};
    ASSERT_TRUE(rt.run(c->install_tokens(c->bump_generation(), newer, true)));
    auto r = pending.get();
    // The old call still reports that it was logged out, although the client now holds a newer
    // pair. Only the cleanup is withheld.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ca::AccountError::logged_out());
    EXPECT_EQ(rt.run(c->current_tokens()), newer);
    EXPECT_EQ(testsupport::read_text(session_file()), R"({"access_token":"acc-new","refresh_token":"ref-new"})");
}

TEST_F(AccountClientTest, RefusedStatusAndBadRecordErrors) {
    AccountServer server;
    auto c = client_for(server);
    rt.run(c->replace_tokens(sign_in(rt, *c)));
    server.script({{"route", "GET /api/v1/team"}, {"status", 403}, {"body", {{"error", "forbidden"}}}});
    auto t = rt.run(c->team());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), (ca::AccountError{ca::AccountError::Api{"forbidden", 403}}));

    // The status is 200 but the record lacks a field. This counts as a "network" error, not an Api
    // one, and its text names the missing field.
    server.script({{"route", "GET /api/v1/me"}, {"status", 200}, {"body", {{"id", "u"}, {"email", "e"}}}});
    auto me = rt.run(c->me());
    ASSERT_FALSE(me);
    EXPECT_EQ(me.error().code(), "network");
    EXPECT_NE(std::get<ca::AccountError::Network>(me.error().value).text.find("verified"), std::string::npos);
}

TEST_F(AccountClientTest, SameRootMeansNoEntitlementAndNoPresence) {
    AccountServer server;
    auto c = client_for(server);
    rt.run(c->replace_tokens(sign_in(rt, *c)));
    // No accounts_url is configured here, so accounts and signalling share one root. The online
    // flags then come straight from the device list, and neither an entitlement nor a presence
    // request is needed.
    server.state({{"devices", devices_json(3, true)}});
    EXPECT_EQ(rt.run(c->entitlement()), std::nullopt);
    auto d = rt.run(c->devices());
    ASSERT_TRUE(d);
    ASSERT_EQ(d->size(), 3u);
    EXPECT_TRUE((*d)[0].online);
    EXPECT_TRUE(server.requests("GET /api/v1/entitlement").empty());
    EXPECT_TRUE(server.requests("POST /api/v1/presence").empty());
}

// Splits the roles over two servers: signal advertises the root of accounts, which serves its
// routes under another prefix. The pair acc-x and ref-x is planted on the accounts server, so
// client() can install it without a login. The manual clock stands still until a test moves it.
class ExternalAccountsTest : public AccountClientTest {
protected:
    ExternalAccountsTest() : accounts(ServerOptions{.account_prefix = "/accounts/v1"}) {
        signal.config({{"accounts_url", accounts.account_root()}});
        accounts.tokens("acc-x", "ref-x");
    }
    std::shared_ptr<ca::AccountClient> client() {
        auto c = client_for(signal, {.clock = &clock});
        rt.run(c->replace_tokens(ca::Tokens{"acc-x", "ref-x"}));
        return c;
    }

    AccountServer signal;
    AccountServer accounts;
    base::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
};

TEST_F(ExternalAccountsTest, EntitlementIsReusedInsideItsWindow) {
    auto c = client();
    EXPECT_EQ(rt.run(c->entitlement()), "ent-1");
    EXPECT_EQ(rt.run(c->entitlement()), "ent-1");
    clock.advance(239s);
    EXPECT_EQ(rt.run(c->entitlement()), "ent-1");
    clock.advance(1s);  // 300 - 60 seconds after the fetch
    EXPECT_EQ(rt.run(c->entitlement()), "ent-2");
    EXPECT_EQ(accounts.requests("GET /accounts/v1/entitlement").size(), 2u);
    // The second token was fetched 240 s after the start and lives 300 s, so the cached expiry
    // must be 1,700,000,540. The first token's expiry would be 240 lower.
    auto cached = rt.run(c->cached_entitlement());
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->expires_at, 1'700'000'000 + 240 + 300);
}

// Both refusals that end the sign-in drop the short-lived token with the pair, as sign-out does.
TEST_F(ExternalAccountsTest, ARefusalThatEndsTheSignInDropsTheShortLivedToken) {
    const struct {
        const char* name;
        std::vector<json> scripts;
    } cases[] = {
        {"renewal refused", {{{"route", "GET /accounts/v1/me"}, {"status", 401}},
                             {{"route", "POST /accounts/v1/auth/refresh"}, {"status", 401}}}},
        {"renewed token refused", {{{"route", "GET /accounts/v1/me"}, {"status", 401}, {"times", 2}}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Planted afresh for each case. The second case depends on it, since its renewal is not
        // scripted and needs the server to accept ref-x.
        accounts.tokens("acc-x", "ref-x");
        auto c = client();
        c->save_session(ca::Tokens{"acc-x", "ref-x"});
        // Fills the cache first; otherwise the later check for an empty cache would pass without
        // proving anything.
        ASSERT_TRUE(rt.run(c->entitlement()));
        for (const auto& item : k.scripts) accounts.script(item);
        auto r = rt.run(c->me());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), ca::AccountError::logged_out());
        EXPECT_EQ(rt.run(c->current_tokens()), std::nullopt);
        EXPECT_FALSE(rt.run(c->cached_entitlement()).has_value());
        EXPECT_FALSE(std::filesystem::exists(session_file()));
        // Once signed out, the client gives no entitlement even though the accounts server is
        // still there to ask.
        EXPECT_EQ(rt.run(c->entitlement()), std::nullopt);
    }
}

TEST_F(ExternalAccountsTest, EntitlementExpiringSoonIsFetchedEveryTime) {
    // 59 s of life is less than the 60 s margin, so the token is handed out but not reused, and
    // each call fetches a new one.
    accounts.config({{"entitlement_expires_at", 1'700'000'000 + 59}});
    auto c = client();
    EXPECT_EQ(rt.run(c->entitlement()), "ent-1");
    EXPECT_EQ(rt.run(c->entitlement()), "ent-2");
    EXPECT_EQ(rt.run(c->entitlement()), "ent-3");
}

TEST_F(ExternalAccountsTest, EntitlementExpiryNearTheInt64Limits) {
    accounts.config({{"entitlement_expires_at", std::numeric_limits<std::int64_t>::min()}});
    auto c = client();
    EXPECT_EQ(rt.run(c->entitlement()), "ent-1");
    EXPECT_EQ(rt.run(c->entitlement()), "ent-2");  // never valid, and no overflow on the way

    // The cached token still has the lowest expiry, so the next call fetches ent-3 with the
    // highest one. That one is reused, which shows that the margin arithmetic holds at this end
    // too.
    accounts.config({{"entitlement_expires_at", std::numeric_limits<std::int64_t>::max()}});
    EXPECT_EQ(rt.run(c->entitlement()), "ent-3");
    EXPECT_EQ(rt.run(c->entitlement()), "ent-3");
}

TEST_F(ExternalAccountsTest, DevicesPresenceInChunksOf500) {
    accounts.state({{"devices", devices_json(1201, true)}});
    json online = json::array();
    // Marks the indexes 0, 3, 6 and so on as online at the signalling server, while the accounts
    // server reports all 1201 devices online. The flags checked below can therefore only match if
    // presence replaces the list's own values.
    for (std::size_t i = 0; i < 1201; i += 3) online.push_back(std::to_string(100000000 + i));
    signal.config({{"online", online}});
    auto c = client();
    auto d = rt.run(c->devices());
    ASSERT_TRUE(d) << d.error().code();
    ASSERT_EQ(d->size(), 1201u);
    for (std::size_t i = 0; i < d->size(); ++i) EXPECT_EQ((*d)[i].online, i % 3 == 0) << i;

    const auto chunks = signal.requests("POST /api/v1/presence");
    ASSERT_EQ(chunks.size(), 3u);
    // 1201 IDs split into 500, 500 and a remainder of 201. The three requests share one
    // entitlement, which is why a single fetch is expected.
    const std::size_t sizes[] = {500, 500, 201};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto body = json::parse(chunks[i]["body"].get<std::string>());
        EXPECT_EQ(body["device_ids"].size(), sizes[i]);
        EXPECT_EQ(chunks[i]["authorization"], "Bearer ent-1");
    }
    // The second chunk starts at index 500, so the order of the device list is kept and no ID is
    // lost at the border.
    EXPECT_EQ(json::parse(chunks[1]["body"].get<std::string>())["device_ids"][0], "100000500");
    EXPECT_EQ(accounts.requests("GET /accounts/v1/entitlement").size(), 1u);
    EXPECT_EQ(accounts.requests("GET /accounts/v1/devices").size(), 1u);
}

TEST_F(ExternalAccountsTest, FailedPresenceChunkAddsNothingButOthersCount) {
    accounts.state({{"devices", devices_json(1001, false)}});
    // One online device in each chunk: index 0 in the first, 600 in the second and 1000 in the
    // third. The scripted 500 hits the first request, so only index 0 loses its flag, and the
    // whole call still succeeds.
    signal.config({{"online", {"100000000", "100000600", "100001000"}}});
    signal.script({{"route", "POST /api/v1/presence"}, {"status", 500}});
    auto c = client();
    auto d = rt.run(c->devices());
    ASSERT_TRUE(d);
    EXPECT_FALSE((*d)[0].online);  // its chunk failed
    EXPECT_TRUE((*d)[600].online);
    EXPECT_TRUE((*d)[1000].online);
    EXPECT_EQ(signal.requests("POST /api/v1/presence").size(), 3u);
}

TEST_F(ExternalAccountsTest, QueueGoesToTheSignallingServerWithTheShortLivedToken) {
    signal.state({{"queue", {{"requests", {{{"id", "r1"}, {"device_id", "123456789"}, {"name", "Ali"},
                                             {"note", ""}, {"created_at", 5}}}}}}});
    auto c = client();
    auto q = rt.run(c->team_request(ca::HttpMethod::Get, "/team/queue"));
    ASSERT_TRUE(q);
    auto queue = ca::read_queue(*q);
    ASSERT_TRUE(queue);
    ASSERT_EQ(queue->requests.size(), 1u);
    EXPECT_EQ(queue->requests[0].name, "Ali");
    const auto calls = signal.requests("GET /api/v1/team/queue");
    ASSERT_EQ(calls.size(), 1u);
    // The signalling server must see the entitlement and not the account token acc-x.
    EXPECT_EQ(calls[0]["authorization"], "Bearer ent-1");

    // No renewal on this path.
    signal.script({{"route", "GET /api/v1/team/queue"}, {"status", 401}});
    auto refused = rt.run(c->team_request(ca::HttpMethod::Get, "/team/queue"));
    ASSERT_FALSE(refused);
    // The scripted 401 has no body, so the error code becomes "unknown" and the status is passed
    // on.
    EXPECT_EQ(refused.error(), (ca::AccountError{ca::AccountError::Api{"unknown", 401}}));
    EXPECT_TRUE(accounts.requests("POST /accounts/v1/auth/refresh").empty());
}

TEST_F(AccountClientTest, CredentialsNeverGoOverPlainHttpToAnotherHost) {
    // Refused before any connection is attempted; the .invalid name never resolves anyway.
    AccountServer server;
    auto c = client_for(server);
    auto r = rt.run(c->request_url(ca::HttpMethod::Get, "http://tavrune.invalid:8080/api/v1/me", "secret-token",
                                   std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "network");
    const auto text = std::get<ca::AccountError::Network>(r.error().value).text;
    // The message gives the reason for the refusal but must not repeat the token, since error
    // texts may be shown or logged.
    EXPECT_NE(text.find("plain http"), std::string::npos);
    EXPECT_EQ(text.find("secret-token"), std::string::npos);

    // No token this time: a password in the body is enough for the refusal.
    r = rt.run(c->request_url(ca::HttpMethod::Post, "http://tavrune.invalid/api/v1/auth/login", std::nullopt,
                              json{{"email", "a"}, {"password", "b"}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "network");
}

TEST_F(AccountClientTest, StalledRouteFailsWithinTheDeadline) {
    AccountServer server;
    auto c = client_for(server, {.timeout = 1s});
    rt.run(c->replace_tokens(sign_in(rt, *c)));
    // The answer would take 20 s against a timeout of 1 s. The 6 s limit below leaves room for a
    // slow machine and still tells a timeout from a full wait.
    server.delay("GET /api/v1/me", 20);
    const auto started = std::chrono::steady_clock::now();
    auto r = rt.run(c->me());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "network");
    EXPECT_LT(took, 6s);
}

TEST_F(AccountClientTest, FetchBrand) {
    AccountServer server;
    server.config({{"brands", {{"ACME", {{"name", "Acme Destek"}, {"color", "#112233"}}}}}});
    // The two slashes at the end must be dropped, or the request would not arrive under the exact
    // brand route counted below.
    const std::string portal = "http://127.0.0.1:" + std::to_string(server.port()) + "//";
    auto b = rt.run(ca::fetch_brand(portal, "ACME"));
    ASSERT_TRUE(b) << b.error().code();
    EXPECT_EQ((*b)["name"], "Acme Destek");
    EXPECT_EQ(server.requests("GET /api/v1/brand/ACME").size(), 1u);

    auto missing = rt.run(ca::fetch_brand(portal, "NONE"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (ca::AccountError{ca::AccountError::Api{"brand", 404}}));

    // A code from a file name cannot step out of the brand path.
    (void)rt.run(ca::fetch_brand(portal, "../info"));
    // Dots and slash arrive percent-encoded as one path segment. Sent raw, "../info" could resolve
    // to /api/v1/info, which the next check rules out.
    EXPECT_EQ(server.requests("GET /api/v1/brand/%2E%2E%2Finfo").size(), 1u);
    EXPECT_TRUE(server.requests("GET /api/v1/info").empty());
}
