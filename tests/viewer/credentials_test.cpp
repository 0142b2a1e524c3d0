// The technician's credentials in connect_request, against the local account service.
#include <gtest/gtest.h>

#include "core/account/account_client.hpp"
#include "tests/account/fixture.hpp"
#include "tests/viewer/viewer_harness.hpp"
#include "tools/signal-server/fixture.hpp"

namespace {

using namespace viewertest;
namespace ca = core::account;
using accounttest::AccountServer;
using accounttest::ServerOptions;
using core::viewer::ConnectCredentials;
using nlohmann::json;

// Checks which credential `account_credentials` picks for a technician and what then travels in
// the `connect_request`. A local AccountServer plays the account service: a test sets its answers,
// `signed_in` gives server and client the same token pair, and `credentials` runs the lookup to
// its end on the fixture's runtime. The result is an access token, an entitlement or neither, and
// the request counts show how it was reached. The last two tests run whole viewer sessions and
// read the message the signalling server received.
struct Credentials : ::testing::Test {
    ViewerEnv env;
    core::async::Runtime rt;

    Credentials() {
        env.env.set("TAVRUNE_MACHINE_FILE", (env.dir.path() / "machine.json").string()).unset("TAVRUNE_CA_FILE");
    }
    // The server learns the pair before the client holds it, so a request made with this access
    // token finds it known. The refresh token is `ref-7` whatever access token is passed.
    std::shared_ptr<ca::AccountClient> signed_in(const AccountServer& s, const std::string& access = "acc-7") {
        s.tokens(access, "ref-7");
        auto c = std::make_shared<ca::AccountClient>(s.signalling(), std::nullopt);
        run(rt, c->replace_tokens(ca::Tokens{access, "ref-7"}));
        return c;
    }
    ConnectCredentials credentials(std::shared_ptr<ca::AccountClient> c) {
        return run(rt, core::viewer::account_credentials(std::move(c)));
    }
};

TEST_F(Credentials, WithoutAClientNothingIsSent) { EXPECT_EQ(credentials(nullptr), ConnectCredentials{}); }

TEST_F(Credentials, OwnAccountServiceSendsTheAccessToken) {
    AccountServer server;  // /info names no account service: it is the signalling server's own
    auto c = signed_in(server);
    EXPECT_EQ(credentials(c), (ConnectCredentials{"acc-7", std::nullopt}));
    // The access token is not sent unchecked: one GET of `me` goes to the service first, and the
    // entitlement route stays untouched.
    EXPECT_EQ(server.requests("GET /api/v1/me").size(), 1u);
    EXPECT_TRUE(server.requests("GET /api/v1/entitlement").empty());
}

TEST_F(Credentials, ExternalAccountServiceSendsTheEntitlementFromItsCache) {
    AccountServer server(ServerOptions{std::nullopt, std::nullopt, "/acct"});
    // With `accounts_url` set to this server's own `/acct` root, one process plays both the
    // signalling server and the separate account service.
    server.config({{"accounts_url", server.account_root()}});
    auto c = signed_in(server);
    EXPECT_EQ(credentials(c), (ConnectCredentials{std::nullopt, "ent-1"}));
    EXPECT_EQ(credentials(c), (ConnectCredentials{std::nullopt, "ent-1"}));
    // Two lookups but one request: the second `ent-1` came from the client's cache.
    EXPECT_EQ(server.requests("GET /acct/entitlement").size(), 1u);
    EXPECT_TRUE(server.requests("GET /acct/me").empty());
    auto cached = run(rt, c->cached_entitlement());
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->token, "ent-1");
}

TEST_F(Credentials, EntitlementCloseToItsEndIsFetchedAgain) {
    AccountServer server(ServerOptions{std::nullopt, std::nullopt, "/acct"});
    const auto now = base::system_clock().unix_seconds();
    // Sixty seconds of validity left is too little for reuse. The first lookup gets `ent-1`; a
    // cached answer would repeat it, so `ent-2` proves a second fetch.
    server.config({{"accounts_url", server.account_root()}, {"entitlement_expires_at", now + 60}});
    auto c = signed_in(server);
    EXPECT_EQ(credentials(c), (ConnectCredentials{std::nullopt, "ent-1"}));
    EXPECT_EQ(credentials(c), (ConnectCredentials{std::nullopt, "ent-2"}));
}

// A failed entitlement fetch falls back to the access token, and a 200 answer without a token
// counts as failed too. When that road is closed as well, or nobody is signed in, both fields stay
// empty.
TEST_F(Credentials, FailuresFallBackOrLeaveTheCredentialsOut) {
    struct Case {
        const char* name;
        std::function<void(const AccountServer&)> prepare;
        bool sign_in;
        ConnectCredentials want;
    };
    const std::vector<Case> cases = {
        {"entitlement refused",
         [](const AccountServer& s) { s.script({{"route", "GET /acct/entitlement"}, {"status", 500}, {"body", {{"error", "x"}}}}); },
         true, {"acc-7", std::nullopt}},
        {"entitlement without a token",
         [](const AccountServer& s) { s.script({{"route", "GET /acct/entitlement"}, {"status", 200}, {"body", {{"expires_at", 1}}}}); },
         true, {"acc-7", std::nullopt}},
        {"signed out", [](const AccountServer&) {}, false, {}},
        {"me refused and refresh refused",
         [](const AccountServer& s) {
             // Three refusals close the roads in turn: no entitlement, then `me` rejects the
             // access token, then the refresh that could replace it is rejected.
             s.script({{"route", "GET /acct/entitlement"}, {"status", 500}, {"body", json::object()}});
             s.script({{"route", "GET /acct/me"}, {"status", 401}, {"body", {{"error", "unauthorized"}}}});
             s.script({{"route", "POST /acct/auth/refresh"}, {"status", 401}, {"body", {{"error", "invalid_token"}}}});
         },
         true, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A new server for each case keeps scripted answers and tokens from leaking into the next
        // one.
        AccountServer server(ServerOptions{std::nullopt, std::nullopt, "/acct"});
        server.config({{"accounts_url", server.account_root()}});
        k.prepare(server);
        auto c = k.sign_in ? signed_in(server) : std::make_shared<ca::AccountClient>(server.signalling(), std::nullopt);
        EXPECT_EQ(credentials(c), k.want);
    }
}

TEST_F(Credentials, UnreachableServiceLeavesThemOut) {
    std::string gone;
    {
        // The server lives only inside this block; its address is kept, so the client later calls
        // a place where it no longer runs.
        AccountServer server;
        gone = server.signalling();
    }
    auto c = std::make_shared<ca::AccountClient>(gone, std::nullopt);
    // Tokens are stored so that the empty result comes from the unreachable service and not from
    // being signed out.
    run(rt, c->replace_tokens(ca::Tokens{"acc-1", "ref-1"}));
    EXPECT_EQ(credentials(c), ConnectCredentials{});
}

TEST_F(Credentials, TheSessionGoesOnWithTheToken) {
    AccountServer accounts;
    tools::signal_server::SignalServer signalling;
    ASSERT_TRUE(signalling.start());
    auto config = viewer_config(env, signalling.url(), "987654321", "parola12");
    config.account = signed_in(accounts);
    ViewerRun viewer(rt, config);
    auto end = viewer.wait_end();
    ASSERT_TRUE(end);
    // No host is registered under this id, so the session ends with TargetOffline, which is
    // enough: the `connect_request` has been sent by then.
    EXPECT_EQ(*end, ViewerEnd{core::viewer::end::ServerError{core::net::ServerErrorCode::TargetOffline}});
    // Starting from false makes the test fail as well when no `connect_request` was seen.
    bool with_token = false;
    for (const auto& m : signalling.seen()) {
        if (m.tag == "connect_request") {
            with_token = m.text.find(R"("token":"acc-7")") != std::string::npos &&
                         m.text.find("entitlement") == std::string::npos;
        }
    }
    EXPECT_TRUE(with_token);
}

TEST_F(Credentials, AFailingAccountRoadDoesNotStopTheSession) {
    std::string gone;
    {
        AccountServer server;
        gone = server.signalling();
    }
    tools::signal_server::SignalServer signalling;
    ASSERT_TRUE(signalling.start());
    auto config = viewer_config(env, signalling.url(), "987654321", "parola12");
    config.account = std::make_shared<ca::AccountClient>(gone, std::nullopt);
    ViewerRun viewer(rt, config);
    auto end = viewer.wait_end();
    ASSERT_TRUE(end);
    // The same end as with a working account service: the failed lookup neither stops the session
    // nor changes its outcome.
    EXPECT_EQ(*end, ViewerEnd{core::viewer::end::ServerError{core::net::ServerErrorCode::TargetOffline}});
    bool bare = false;
    for (const auto& m : signalling.seen()) {
        if (m.tag == "connect_request") {
            // Neither word may occur anywhere in the text, so even an empty or null field under
            // those names would fail.
            bare = m.text.find("token") == std::string::npos && m.text.find("entitlement") == std::string::npos;
        }
    }
    EXPECT_TRUE(bare);
}

}  // namespace
