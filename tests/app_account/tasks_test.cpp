// The account tasks: requests as the service sees them, events, and session.json.
#include <fstream>

#include <gmock/gmock.h>

#include "base/atomic_file.hpp"
#include "harness.hpp"

namespace appaccount {
namespace {

namespace au = app::account_ui;
using core::account::Tokens;

// A file that can't be opened reads as an empty string, so tests that care whether it exists ask
// the file system as well. Binary mode keeps the bytes as they are for exact comparison.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the content is on disk before a
// task started on the next line reads it.
void write_text(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// The log keeps the body as a string, not as parsed JSON. Comparisons are therefore exact, down to
// key order and spacing.
std::string body_of(const json& logged) { return logged["body"].get<std::string>(); }

// A restore with nothing stored still asks the service for its portal address, then reports twice:
// PortalUrl first, SessionRestored second. Both events arrive even though they carry no value.
TEST(RestoreLogin, WithoutSessionFileOnlyDiscoveryAndTwoEventsInOrder) {
    Harness h;
    h.run(au::restore_login_task(h.ctx()));
    auto first = h.next();
    auto second = h.next();
    ASSERT_NE(as<AccountEvent::PortalUrl>(first), nullptr);
    EXPECT_FALSE(as<AccountEvent::PortalUrl>(first)->url.has_value());
    ASSERT_NE(as<AccountEvent::SessionRestored>(second), nullptr);
    EXPECT_FALSE(as<AccountEvent::SessionRestored>(second)->me.has_value());
    // One entry in the whole log shows that neither a refresh nor an account read was tried
    // without a pair.
    const json log = h.srv.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["path"], "/api/v1/info");
}

TEST(RestoreLogin, ExternalServiceGivesThePortalFirst) {
    // The account routes are moved under a prefix and the info reply is told to name that address,
    // so the account service no longer sits at the default path.
    Harness h({.account_prefix = "/acct/api/v1"});
    h.srv.config({{"accounts_url", h.srv.account_root()}});
    h.run(au::restore_login_task(h.ctx()));
    auto first = h.next();
    ASSERT_NE(as<AccountEvent::PortalUrl>(first), nullptr);
    // The portal is expected at /acct, without the /api/v1 part that belongs to the calls.
    EXPECT_EQ(as<AccountEvent::PortalUrl>(first)->url,
              "http://127.0.0.1:" + std::to_string(h.srv.port()) + "/acct");
    EXPECT_NE(as<AccountEvent::SessionRestored>(h.next()), nullptr);
}

TEST(RestoreLogin, StoredPairIsRenewedAndTheAccountComesBack) {
    Harness h;
    // The service has to know this pair beforehand, or it would refuse the refresh token and the
    // restore would end without an account.
    h.srv.tokens("acc-old", "ref-old");
    // The unknown key "extra" must not make the file unusable.
    write_text(h.session_path(), R"({"access_token":"acc-old","refresh_token":"ref-old","extra":1})");
    h.run(au::restore_login_task(h.ctx()));
    (void)h.next();
    auto restored = h.next();
    ASSERT_NE(as<AccountEvent::SessionRestored>(restored), nullptr);
    ASSERT_TRUE(as<AccountEvent::SessionRestored>(restored)->me.has_value());
    EXPECT_EQ(as<AccountEvent::SessionRestored>(restored)->me->email, kEmail);
    EXPECT_EQ(h.requests("POST /api/v1/auth/refresh").size(), 1u);
    // The renewal rewrote the file with the new pair.
    EXPECT_THAT(read_text(h.session_path()), ::testing::Not(::testing::HasSubstr("acc-old")));
}

// A file that can't be read as a pair counts as no session. It causes no refresh and is neither
// deleted nor rewritten, in contrast to a well-formed pair that the service refuses.
TEST(RestoreLogin, UnusableSessionFilesAreLeftAlone) {
    // From top to bottom: no file, a byte that can't occur in UTF-8, cut-off JSON, a missing
    // refresh_token, and a number where a string is required.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"missing", std::nullopt},
        {"not utf-8", std::string("{\"access_token\":\"a\xff\",\"refresh_token\":\"b\"}")},
        {"not json", std::string("{\"access_token\":")},
        {"not a pair", std::string(R"({"access_token":"a"})")},
        {"wrong type", std::string(R"({"access_token":1,"refresh_token":"b"})")},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        // A new harness per case gives it an empty directory, an empty request log and a client
        // without tokens, so no case can influence the next.
        Harness h;
        if (content) write_text(h.session_path(), *content);
        h.run(au::restore_login_task(h.ctx()));
        (void)h.next();
        auto restored = h.next();
        ASSERT_NE(as<AccountEvent::SessionRestored>(restored), nullptr);
        EXPECT_FALSE(as<AccountEvent::SessionRestored>(restored)->me.has_value());
        EXPECT_TRUE(h.requests("POST /api/v1/auth/refresh").empty());
        EXPECT_FALSE(h.tokens().has_value());
        if (content) {
            // Compared byte for byte, so even rewriting the same data in another layout would
            // show.
            EXPECT_EQ(read_text(h.session_path()), *content);
        } else {
            EXPECT_FALSE(std::filesystem::exists(h.session_path()));
        }
    }
}

// The pair is well formed but the service was never told about it, so the refresh is turned down.
// That settles that the session is over: the file goes, and the user sees a signed-out state
// instead of an error.
TEST(RestoreLogin, RefusedRefreshDeletesTheFileAndReportsNoError) {
    Harness h;
    write_text(h.session_path(), R"({"access_token":"acc-x","refresh_token":"ref-unknown"})");
    h.run(au::restore_login_task(h.ctx()));
    const auto events = h.drain();
    // Two events are the normal PortalUrl and SessionRestored; an additional Error event would
    // make it three.
    ASSERT_EQ(events.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<AccountEvent::SessionRestored>(events[1].value));
    EXPECT_EQ(h.requests("POST /api/v1/auth/refresh").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(h.session_path()));
}

// A failing service says nothing about whether the pair is still good. The file must stay as it
// was so that a later start can try again, while this run goes on signed out.
TEST(RestoreLogin, UnreachableServiceKeepsTheFile) {
    Harness h;
    const std::string stored = R"({"access_token":"acc-x","refresh_token":"ref-x"})";
    write_text(h.session_path(), stored);
    // The outage is played by a 503 reply. What counts is that it isn't a refusal of the token.
    h.srv.script({{"route", "POST /api/v1/auth/refresh"}, {"status", 503}, {"body", {{"error", "down"}}}});
    h.run(au::restore_login_task(h.ctx()));
    const auto events = h.drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(std::get<AccountEvent::SessionRestored>(events[1].value).me.has_value());
    EXPECT_EQ(read_text(h.session_path()), stored);
}

// The same task serves both steps. Without a code the service answers two_factor_required, which
// arrives as an ordinary Error event; the second call repeats the email and password and adds the
// code.
TEST(Login, SecondFactorFirstWithoutCodeThenWithIt) {
    Harness h;
    h.run(au::login_task(h.ctx(), "iki@example.com", kPassword, std::nullopt));
    auto refused = h.next();
    ASSERT_NE(as<AccountEvent::Error>(refused), nullptr);
    EXPECT_EQ(as<AccountEvent::Error>(refused)->error.code(), "two_factor_required");
    h.run(au::login_task(h.ctx(), "iki@example.com", kPassword, std::string("123456")));
    auto ok = h.next();
    ASSERT_NE(as<AccountEvent::LoggedIn>(ok), nullptr);
    EXPECT_EQ(as<AccountEvent::LoggedIn>(ok)->me.email, "iki@example.com");

    const auto logins = h.requests("POST /api/v1/auth/login");
    ASSERT_EQ(logins.size(), 2u);
    // A code of nullopt leaves the key out altogether. In the second body "code" stands first
    // because nlohmann's json keeps object keys sorted, not because of the order in which they
    // were set.
    EXPECT_EQ(body_of(logins[0]), R"({"email":"iki@example.com","password":"parola12345"})");
    EXPECT_EQ(body_of(logins[1]), R"({"code":"123456","email":"iki@example.com","password":"parola12345"})");
    EXPECT_EQ(logins[0]["content_type"], "application/json");
    // The pair in the file and the one in memory must agree, or the next start would restore a
    // different session from the one in use.
    auto saved = core::account::read_tokens(json::parse(read_text(h.session_path())));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(h.tokens(), *saved);
}

// An empty string is a given code, unlike nullopt: the key is sent with the value "". The task
// does not treat the two as the same.
TEST(Login, AnEmptyCodeIsSentAsGiven) {
    Harness h;
    h.run(au::login_task(h.ctx(), kEmail, kPassword, std::string()));
    (void)h.next();
    const auto logins = h.requests("POST /api/v1/auth/login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(body_of(logins[0]), R"({"code":"","email":"tech@example.com","password":"parola12345"})");
}

// Signing in is two requests, and the pair is stored between them. If the account read then fails,
// the task reports that error but keeps the session, since the sign-in itself succeeded.
TEST(Login, FailedMeStillLeavesTheSessionSaved) {
    Harness h;
    h.srv.script({{"route", "GET /api/v1/me"}, {"status", 500}, {"body", {{"error", "boom"}}}});
    h.run(au::login_task(h.ctx(), kEmail, kPassword, std::nullopt));
    auto e = h.next();
    ASSERT_NE(as<AccountEvent::Error>(e), nullptr);
    // An error reply keeps both the service's code and the HTTP status.
    EXPECT_EQ(as<AccountEvent::Error>(e)->error, (AccountError{AccountError::Api{"boom", 500}}));
    EXPECT_TRUE(std::filesystem::exists(h.session_path()));
    EXPECT_TRUE(h.tokens().has_value());
}

// Status 200 isn't enough: the reply lacks refresh_token, so it can't be read as a pair. It is
// reported under the code "network", and neither memory nor file may hold half a session.
TEST(Login, AReplyThatIsNoPairIsANetworkErrorAndNothingIsStored) {
    Harness h;
    h.srv.script({{"route", "POST /api/v1/auth/login"}, {"status", 200}, {"body", {{"access_token", "a"}}}});
    h.run(au::login_task(h.ctx(), kEmail, kPassword, std::nullopt));
    auto e = h.next();
    ASSERT_NE(as<AccountEvent::Error>(e), nullptr);
    EXPECT_EQ(as<AccountEvent::Error>(e)->error.code(), "network");
    EXPECT_FALSE(std::filesystem::exists(h.session_path()));
    EXPECT_FALSE(h.tokens().has_value());
}

// Which event a failure becomes: Error, Team, Claimed or nothing.
TEST(FailureRouting, EachTaskReportsItsFailureItsOwnWay) {
    Harness h;
    h.sign_in();
    // Takes out whatever is still queued, since the cases below count events exactly.
    h.drain();
    enum class Want { Error, Team, Claimed, Nothing };
    struct Case {
        std::string name;
        // The context is a parameter rather than a capture, so that each case gets one made right
        // before it runs.
        std::function<boost::asio::awaitable<void>(TaskContext)> task;
        std::string route;
        Want want;
    };
    // route is the request to be refused. For tasks that make several requests it is one whose
    // failure decides the outcome, such as the address book for "refresh" or the delete itself for
    // "op".
    const std::vector<Case> cases = {
        {"register", [](TaskContext c) { return au::register_task(std::move(c), "a@b", "x"); },
         "POST /api/v1/auth/register", Want::Error},
        {"verify", [](TaskContext c) { return au::verify_email_task(std::move(c), "c"); }, "POST /api/v1/auth/verify",
         Want::Error},
        {"reset request", [](TaskContext c) { return au::reset_request_task(std::move(c), "a@b"); },
         "POST /api/v1/auth/reset-request", Want::Error},
        {"reset confirm", [](TaskContext c) { return au::reset_confirm_task(std::move(c), "c", "p"); },
         "POST /api/v1/auth/reset-confirm", Want::Error},
        {"claim device", [](TaskContext c) { return au::claim_device_task(std::move(c), "c", "PC"); },
         "POST /api/v1/devices/claim", Want::Error},
        {"refresh", [](TaskContext c) { return au::refresh_account_task(std::move(c)); }, "GET /api/v1/address-book",
         Want::Error},
        {"op", [](TaskContext c) { return au::run_account_op_task(std::move(c), au::DeleteGroup{"g"}); },
         "DELETE /api/v1/address-book/groups/g", Want::Error},
        {"join", [](TaskContext c) { return au::join_team_task(std::move(c), "t", std::string("n")); },
         "POST /api/v1/team/join", Want::Team},
        {"invite", [](TaskContext c) { return au::invite_team_member_task(std::move(c), "e", std::string("n")); },
         "POST /api/v1/team/invites", Want::Team},
        {"create team", [](TaskContext c) { return au::create_team_task(std::move(c), "T", std::string("n")); },
         "POST /api/v1/team", Want::Team},
        {"delete team", [](TaskContext c) { return au::delete_team_task(std::move(c), std::nullopt); },
         "DELETE /api/v1/team", Want::Team},
        {"remove member", [](TaskContext c) { return au::remove_team_member_task(std::move(c), "u", std::nullopt); },
         "DELETE /api/v1/team/members/u", Want::Team},
        {"claim request", [](TaskContext c) { return au::claim_request_task(std::move(c), "r1"); },
         "POST /api/v1/team/queue/r1/claim", Want::Claimed},
        {"queue", [](TaskContext c) { return au::load_queue_task(std::move(c)); }, "GET /api/v1/team/queue",
         Want::Nothing},
        {"sessions", [](TaskContext c) { return au::load_sessions_task(std::move(c), 0); },
         "GET /api/v1/team/sessions", Want::Nothing},
        {"upload", [](TaskContext c) { return au::upload_sessions_task(std::move(c), {app::Record{.id = "r"}}); },
         "POST /api/v1/team/sessions", Want::Nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Scripted for this case's route just before its run; the other routes keep answering
        // normally.
        h.srv.script({{"route", c.route}, {"status", 403}, {"body", {{"error", "forbidden"}}}});
        h.run(c.task(h.ctx()));
        // run returns once the task has ended, so its events are already queued and an empty list
        // means that none was sent, not that one is late.
        const auto events = h.drain();
        const AccountError forbidden{AccountError::Api{"forbidden", 403}};
        switch (c.want) {
            case Want::Error:
                ASSERT_EQ(events.size(), 1u);
                ASSERT_TRUE(std::holds_alternative<AccountEvent::Error>(events[0].value));
                EXPECT_EQ(std::get<AccountEvent::Error>(events[0].value).error, forbidden);
                break;
            case Want::Team:
                ASSERT_EQ(events.size(), 1u);
                ASSERT_TRUE(std::holds_alternative<AccountEvent::Team>(events[0].value));
                // Team and Claimed carry either a value or an error in one result, so success and
                // failure reach the window as the same kind of event.
                EXPECT_EQ(std::get<AccountEvent::Team>(events[0].value).result, std::unexpected(forbidden));
                break;
            case Want::Claimed:
                ASSERT_EQ(events.size(), 1u);
                ASSERT_TRUE(std::holds_alternative<AccountEvent::Claimed>(events[0].value));
                EXPECT_EQ(std::get<AccountEvent::Claimed>(events[0].value).result, std::unexpected(forbidden));
                break;
            case Want::Nothing:
                // The queue and session reads and the upload keep their failures to themselves:
                // the service refuses the request and no event follows.
                EXPECT_TRUE(events.empty());
                break;
        }
    }
}

// Pins down what goes over the wire for each task: method, escaped path, query, body and
// authorization. An empty body in the table means that nothing is sent as content.
TEST(Bodies, AsTheServiceReceivesThem) {
    Harness h;
    h.sign_in();
    h.drain();
    struct Case {
        std::string name;
        std::function<boost::asio::awaitable<void>(TaskContext)> task;
        std::string route;  // with the path as sent
        std::string body;
    };
    // synced is the one field set here that is missing from the expected upload body, and device
    // goes out under the name device_id. The negative start and the non-ASCII customer must arrive
    // unchanged.
    app::Record row{.id = "r-1", .synced = false, .start = -7, .secs = 42, .device = "123456789",
                    .alias = "Ev", .customer = "Müşteri", .note = "not"};
    // Ids are escaped so that they stay one path segment. In "a/b?c" the slash would start a new
    // segment and the question mark a query, so it becomes a%2Fb%3Fc; ".." would mean the parent
    // path and becomes %2E%2E. An entry without a group sends group_id as null, whereas a login
    // without a code leaves its key out.
    const std::vector<Case> cases = {
        {"group name trimmed", [](TaskContext c) { return au::run_account_op_task(std::move(c), au::CreateGroup{"  Ofis \t"}); },
         "POST /api/v1/address-book/groups", R"({"name":"Ofis"})"},
        {"entry without group",
         [](TaskContext c) { return au::run_account_op_task(std::move(c), au::CreateEntry{"123456789", "Ev", std::nullopt}); },
         "POST /api/v1/address-book/entries", R"({"alias":"Ev","device_id":"123456789","group_id":null})"},
        {"entry in a group",
         [](TaskContext c) { return au::run_account_op_task(std::move(c), au::CreateEntry{"123456789", "Ev", "g-1"}); },
         "POST /api/v1/address-book/entries", R"({"alias":"Ev","device_id":"123456789","group_id":"g-1"})"},
        {"entry id escaped", [](TaskContext c) { return au::run_account_op_task(std::move(c), au::DeleteEntry{"a/b?c"}); },
         "DELETE /api/v1/address-book/entries/a%2Fb%3Fc", ""},
        {"group id escaped", [](TaskContext c) { return au::run_account_op_task(std::move(c), au::DeleteGroup{".."}); },
         "DELETE /api/v1/address-book/groups/%2E%2E", ""},
        {"device", [](TaskContext c) { return au::run_account_op_task(std::move(c), au::DeleteDevice{"123 456"}); },
         "DELETE /api/v1/devices/123%20456", ""},
        {"claim device", [](TaskContext c) { return au::claim_device_task(std::move(c), "K1", "PC"); },
         "POST /api/v1/devices/claim", R"({"alias":"PC","code":"K1"})"},
        {"register", [](TaskContext c) { return au::register_task(std::move(c), "x@y.z", "parola12345"); },
         "POST /api/v1/auth/register", R"({"email":"x@y.z","password":"parola12345"})"},
        {"verify", [](TaskContext c) { return au::verify_email_task(std::move(c), "verify-ok"); },
         "POST /api/v1/auth/verify", R"({"token":"verify-ok"})"},
        {"reset request", [](TaskContext c) { return au::reset_request_task(std::move(c), "x@y.z"); },
         "POST /api/v1/auth/reset-request", R"({"email":"x@y.z"})"},
        {"reset confirm", [](TaskContext c) { return au::reset_confirm_task(std::move(c), "reset-ok", "yeni-parola1"); },
         "POST /api/v1/auth/reset-confirm", R"({"new_password":"yeni-parola1","token":"reset-ok"})"},
        {"join", [](TaskContext c) { return au::join_team_task(std::move(c), "invite-ok", std::nullopt); },
         "POST /api/v1/team/join", R"({"token":"invite-ok"})"},
        {"invite", [](TaskContext c) { return au::invite_team_member_task(std::move(c), "m@x", std::nullopt); },
         "POST /api/v1/team/invites", R"({"email":"m@x"})"},
        {"member escaped", [](TaskContext c) { return au::remove_team_member_task(std::move(c), "u/1", std::nullopt); },
         "DELETE /api/v1/team/members/u%2F1", ""},
        {"sessions from", [](TaskContext c) { return au::load_sessions_task(std::move(c), -5); },
         "GET /api/v1/team/sessions?from=-5", ""},
        {"connected", [](TaskContext c) { return au::mark_entry_connected_task(c.client, "e-1"); },
         "POST /api/v1/address-book/entries/e-1/connected", ""},
        {"upload", [row](TaskContext c) { return au::upload_sessions_task(std::move(c), {row}); },
         "POST /api/v1/team/sessions",
         R"({"sessions":[{"alias":"Ev","customer":"Müşteri","device_id":"123456789","id":"r-1","note":"not","secs":42,"start":-7}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the sign-in and the earlier cases from the log, so that the single match expected
        // below belongs to this case.
        h.srv.control("POST", "/_fixture/reset_log");
        h.run(c.task(h.ctx()));
        // The events don't matter here, but they are taken out so they don't pile up across the
        // cases.
        h.drain();
        const json log = h.srv.log();
        std::vector<json> matching;
        // The log is filtered instead of expected to hold one entry, because some tasks send more:
        // an address book operation reads the lists again after its change.
        for (const auto& r : log) {
            if (r["method"].get<std::string>() + " " + r["path"].get<std::string>() == c.route) matching.push_back(r);
        }
        ASSERT_EQ(matching.size(), 1u);
        EXPECT_EQ(body_of(matching[0]), c.body);
        // The prefix fits the auth calls in this table. Logout shares it but does send a token, so
        // a logout case would need a branch of its own.
        if (c.route.starts_with("POST /api/v1/auth/")) {
            EXPECT_TRUE(matching[0]["authorization"].is_null());  // the public calls carry no token
        } else {
            // Read after the task has run, so this is the access token the client holds at that
            // point.
            EXPECT_EQ(matching[0]["authorization"], "Bearer " + h.tokens()->access_token);
        }
    }
}

TEST(SuccessEvents, EachTaskSendsItsOwn) {
    Harness h;
    h.sign_in();
    h.drain();
    struct Case {
        std::string name;
        std::function<boost::asio::awaitable<void>(TaskContext)> task;
        // The position of the expected event within the variant. It is taken from a default-made
        // value instead of written as a number, so reordering the alternatives doesn't break the
        // table.
        std::size_t variant;
    };
    // These cases share one service and run in order, so changes stay: the group "Ofis" made by
    // "op" is still there after the loop.
    const std::vector<Case> cases = {
        {"register", [](TaskContext c) { return au::register_task(std::move(c), "yeni@example.com", "parola12345"); },
         AccountEvent::Value(AccountEvent::Registered{}).index()},
        {"verify", [](TaskContext c) { return au::verify_email_task(std::move(c), "verify-ok"); },
         AccountEvent::Value(AccountEvent::EmailVerified{}).index()},
        {"reset request", [](TaskContext c) { return au::reset_request_task(std::move(c), kEmail); },
         AccountEvent::Value(AccountEvent::ResetRequested{}).index()},
        {"reset confirm", [](TaskContext c) { return au::reset_confirm_task(std::move(c), "reset-ok", "yeni-parola1"); },
         AccountEvent::Value(AccountEvent::PasswordChanged{}).index()},
        {"claim device", [](TaskContext c) { return au::claim_device_task(std::move(c), "K1", "PC"); },
         AccountEvent::Value(AccountEvent::DeviceLinked{}).index()},
        {"refresh", [](TaskContext c) { return au::refresh_account_task(std::move(c)); },
         AccountEvent::Value(AccountEvent::Snapshot{}).index()},
        {"op", [](TaskContext c) { return au::run_account_op_task(std::move(c), au::CreateGroup{"Ofis"}); },
         AccountEvent::Value(AccountEvent::Snapshot{}).index()},
        {"sessions", [](TaskContext c) { return au::load_sessions_task(std::move(c), 0); },
         AccountEvent::Value(AccountEvent::Sessions{}).index()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.run(c.task(h.ctx()));
        const auto events = h.drain();
        // Exactly one event per task: an operation sends its snapshot and no separate notice that
        // the change was made.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].value.index(), c.variant);
        // None of these tasks starts a new sign-in generation, so their events must still count as
        // current.
        EXPECT_TRUE(au::is_current(events[0], *h.ui.client));
    }
    // The operation's snapshot holds the new group.
    h.run(au::run_account_op_task(h.ctx(), au::CreateGroup{"Depo"}));
    // Two groups are expected because "Ofis" was created in the loop above; "Depo" comes second.
    auto e = h.next();
    ASSERT_NE(as<AccountEvent::Snapshot>(e), nullptr);
    ASSERT_EQ(as<AccountEvent::Snapshot>(e)->snapshot->address_book.groups.size(), 2u);
    EXPECT_EQ(as<AccountEvent::Snapshot>(e)->snapshot->address_book.groups[1].name, "Depo");
}

// With an empty id the path would end in a bare slash or hold an empty segment and so name
// something else. The tasks refuse it before sending, and each reports this in its usual way:
// Error for the operation, Claimed for the request.
TEST(Paths, AnEmptyIdIsRefusedWithoutARequest) {
    Harness h;
    h.sign_in();
    // Removes the sign-in requests, so the log must be completely empty at the end. That also
    // rules out a reload of the lists after the refused delete.
    h.srv.control("POST", "/_fixture/reset_log");
    h.run(au::run_account_op_task(h.ctx(), au::DeleteEntry{""}));
    h.run(au::claim_request_task(h.ctx(), ""));
    const auto events = h.drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<AccountEvent::Error>(events[0].value).error.code(), "network");
    EXPECT_EQ(std::get<AccountEvent::Claimed>(events[1].value).result.error().code(), "network");
    EXPECT_TRUE(h.srv.log().empty());
}

TEST(Upload, ReportsTheIdsInRowOrderAndTheServiceGetsEveryRow) {
    Harness h;
    h.sign_in();
    std::vector<app::Record> rows;
    // The rows differ by id alone, so the order of the ids in the event can be compared with the
    // order of the rows.
    for (int i = 0; i < 100; ++i) rows.push_back(app::Record{.id = "r" + std::to_string(i), .device = "123456789"});
    h.run(au::upload_sessions_task(h.ctx(), rows));
    auto e = h.next();
    ASSERT_NE(as<AccountEvent::SessionsUploaded>(e), nullptr);
    const auto& ids = as<AccountEvent::SessionsUploaded>(e)->ids;
    ASSERT_EQ(ids.size(), 100u);
    EXPECT_EQ(ids.front(), "r0");
    EXPECT_EQ(ids.back(), "r99");
    // Asks the service what it has stored, so the count holds no matter how many requests carried
    // the rows.
    EXPECT_EQ(h.srv.control("GET", "/_fixture/uploaded").size(), 100u);
}

// After a change both lists are requested before either result is looked at. The address book
// fails here, yet the devices are still read once; the team read comes later and is not reached.
TEST(Snapshot, OperationReloadsBothListsBeforeJudgingThem) {
    Harness h;
    h.sign_in();
    h.srv.script({{"route", "GET /api/v1/address-book"}, {"status", 500}, {"body", {{"error", "ab"}}}});
    h.run(au::run_account_op_task(h.ctx(), au::DeleteGroup{"g-9"}));
    auto e = h.next();
    ASSERT_NE(as<AccountEvent::Error>(e), nullptr);
    // "ab" is the code of the failed address book read, so the delete before it went through and
    // the user still gets an Error.
    EXPECT_EQ(as<AccountEvent::Error>(e)->error.code(), "ab");
    EXPECT_EQ(h.requests("GET /api/v1/devices").size(), 1u);
    EXPECT_TRUE(h.requests("GET /api/v1/team").empty());
}

// The reload follows only a change that worked. When the delete is refused, its own error is the
// one reported and the address book isn't requested.
TEST(Snapshot, FailedJobReloadsNothing) {
    Harness h;
    h.sign_in();
    h.srv.script({{"route", "DELETE /api/v1/devices/1"}, {"status", 404}, {"body", {{"error", "not_found"}}}});
    h.run(au::run_account_op_task(h.ctx(), au::DeleteDevice{"1"}));
    EXPECT_EQ(as<AccountEvent::Error>(h.next())->error.code(), "not_found");
    EXPECT_TRUE(h.requests("GET /api/v1/address-book").empty());
}

// The team is the one part of a refresh that may fail: its error is dropped and the snapshot
// carries a default TeamState, while a failed address book read ends the refresh with an Error.
TEST(Snapshot, RefreshWithAFailingTeamReadGivesTheEmptyTeam) {
    Harness h;
    h.sign_in();
    // The service is given a real team with the role owner, so an empty team in the snapshot can
    // only come from the failed read and not from missing data.
    h.srv.state({{"devices", json::array({{{"device_id", "123456789"}, {"alias", "PC"}, {"unattended", false},
                                            {"online", true}}})},
                 {"team", {{"team", {{"id", "t"}, {"name", "T"}}}, {"role", "owner"}}}});
    h.srv.script({{"route", "GET /api/v1/team"}, {"status", 500}});
    h.run(au::refresh_account_task(h.ctx()));
    auto e = h.next();
    ASSERT_NE(as<AccountEvent::Snapshot>(e), nullptr);
    // A reference into the event, valid for as long as e is.
    const auto& snap = *as<AccountEvent::Snapshot>(e)->snapshot;
    ASSERT_EQ(snap.devices.size(), 1u);
    EXPECT_EQ(snap.devices[0].alias, "PC");
    EXPECT_EQ(snap.team, core::account::TeamState{});
}

TEST(Team, JoinReplyThatIsNoTeamStateStopsBeforeTheTeamRead) {
    Harness h;
    h.sign_in();
    // A null role is not a valid TeamState, so the reply counts as unreadable although its status
    // is 200.
    h.srv.script({{"route", "POST /api/v1/team/join"}, {"status", 200}, {"body", {{"role", nullptr}}}});
    h.run(au::join_team_task(h.ctx(), "invite-ok", std::string(au::kJoinedNotice)));
    auto e = h.next();
    ASSERT_NE(as<AccountEvent::Team>(e), nullptr);
    EXPECT_EQ(as<AccountEvent::Team>(e)->result.error().code(), "network");
    // The failed reply ends the task, so the team isn't read afterwards and the error is the only
    // outcome.
    EXPECT_TRUE(h.requests("GET /api/v1/team").empty());
}

// A team change is followed by a separate read of the team. If that read fails, the event carries
// its error, and there is no place for the notice even though the team now exists on the service.
TEST(Team, ChangeMadeButReadFailedDropsTheNotice) {
    Harness h;
    h.sign_in();
    h.srv.script({{"route", "GET /api/v1/team"}, {"status", 502}, {"body", {{"error", "gw"}}}});
    h.run(au::create_team_task(h.ctx(), "Destek", std::string(au::kTeamCreatedNotice)));
    auto e = h.next();
    ASSERT_NE(as<AccountEvent::Team>(e), nullptr);
    EXPECT_EQ(as<AccountEvent::Team>(e)->result.error(), (AccountError{AccountError::Api{"gw", 502}}));
}

TEST(Team, SuccessCarriesTheStateAndTheNotice) {
    Harness h;
    h.sign_in();
    h.run(au::create_team_task(h.ctx(), "Destek", std::string(au::kTeamCreatedNotice)));
    auto e = h.next();
    ASSERT_NE(as<AccountEvent::Team>(e), nullptr);
    // A reference into e's result; it is dereferenced only after the check above has found a Team
    // event.
    const auto& update = *as<AccountEvent::Team>(e)->result;
    ASSERT_TRUE(update.state.team.has_value());
    EXPECT_EQ(update.state.team->name, "Destek");
    // The text is spelled out instead of compared with the constant, so a change to the wording
    // shows up here.
    EXPECT_EQ(update.notice, std::string("Ekip kuruldu."));
}

TEST(Queue, ClaimAndQueueRead) {
    Harness h;
    h.sign_in();
    // The reply is an object with a requests list inside, the container form that a bare {} would
    // not satisfy.
    h.srv.state({{"queue", {{"requests", json::array({{{"id", "r1"}, {"device_id", "123456789"}, {"name", "Ayşe"},
                                                        {"note", ""}, {"created_at", 5}}})}}}});
    h.run(au::load_queue_task(h.ctx()));
    auto q = h.next();
    ASSERT_NE(as<AccountEvent::Queue>(q), nullptr);
    ASSERT_EQ(as<AccountEvent::Queue>(q)->requests.size(), 1u);
    h.run(au::claim_request_task(h.ctx(), "r1"));
    auto c = h.next();
    ASSERT_NE(as<AccountEvent::Claimed>(c), nullptr);
    // The claim names the device of the queued request together with a ticket, here one that
    // carries the request's id r1.
    EXPECT_EQ(*as<AccountEvent::Claimed>(c)->result, (core::account::Claim{"123456789", "ticket-r1"}));
}

// Without tokens the queue read can't succeed, and as with a refused one no event is sent. A poll
// that keeps repeating would otherwise report the same failure again and again.
TEST(Queue, ALoggedOutPollSendsNothing) {
    Harness h;
    h.run(au::load_queue_task(h.ctx()));
    // Waits a short while instead of draining once, so an event arriving slightly late would be
    // noticed as well.
    EXPECT_FALSE(h.next(std::chrono::milliseconds(200)).has_value());
}

TEST(Starters, QueueAndSessionsNeedAnAccountInATeam) {
    Harness h;
    // A leftover from an earlier account. Without an account the starter must empty the list, not
    // merely skip the request, or old requests would stay on show.
    h.ui.queue.push_back(core::account::SupportRequest{.id = "old"});
    au::spawn_load_queue(h.ui);
    EXPECT_TRUE(h.ui.queue.empty());
    au::spawn_load_sessions(h.ui, 0);
    au::spawn_refresh_account(h.ui);
    // The flag is set by the starter itself, before the task's event has been taken, so the window
    // can show the work at once.
    EXPECT_TRUE(h.ui.account_busy);
    // Signed out: the refresh fails with LoggedOut and nothing else was started.
    auto e = h.next();
    ASSERT_NE(as<AccountEvent::Error>(e), nullptr);
    EXPECT_EQ(as<AccountEvent::Error>(e)->error, AccountError::logged_out());
    // The refresh error was the single event. Had the queue or session starter launched a task,
    // its request would appear in the logs checked below.
    EXPECT_FALSE(h.next(std::chrono::milliseconds(200)).has_value());
    EXPECT_TRUE(h.requests("GET /api/v1/team/queue").empty());
    EXPECT_TRUE(h.requests("GET /api/v1/team/sessions").empty());
}

// Logging out must succeed locally whatever happens to the request. Tokens, cached entitlement and
// file are set up first, so that finding each of them gone afterwards means something.
TEST(Logout, UnreachableServiceStillForgetsEverything) {
    testsupport::TempDir dir;
    accounttest::TestRuntime rt;
    // A port nothing listens on.
    auto client = std::make_shared<core::account::AccountClient>("ws://127.0.0.1:9", dir / "session.json");
    write_text(dir / "session.json", R"({"access_token":"a","refresh_token":"r"})");
    rt.run(client->install_tokens(client->generation(), Tokens{"a", "r"}, false));
    rt.run(client->replace_entitlement(core::account::Entitlement{"ent", 1}));
    // The generation is raised before the task runs, as a sign-out would do, and the task is
    // handed the new number.
    const auto generation = client->bump_generation();
    rt.run(au::logout_task(client, generation));
    EXPECT_FALSE(rt.run(client->current_tokens()).has_value());
    EXPECT_FALSE(rt.run(client->cached_entitlement()).has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "session.json"));
}

// The service knows acc-live and ref-live, while the client holds acc-stale with the good refresh
// token. The first logout is refused, one refresh yields a usable access token, and the logout is
// sent again with it.
TEST(Logout, RefusedAccessTokenIsRenewedOnceWithoutStoringIt) {
    Harness h;
    h.srv.tokens("acc-live", "ref-live");
    h.run(h.ui.client->install_tokens(h.ui.client->generation(), Tokens{"acc-stale", "ref-live"}, true));
    const auto generation = h.ui.client->bump_generation();
    h.run(au::logout_task(h.ui.client, generation));
    const auto logouts = h.requests("POST /api/v1/auth/logout");
    ASSERT_EQ(logouts.size(), 2u);
    EXPECT_EQ(logouts[0]["authorization"], "Bearer acc-stale");
    // The new access token is chosen by the service, so the test asks only that it isn't the stale
    // one.
    EXPECT_NE(logouts[1]["authorization"], "Bearer acc-stale");
    const auto refreshes = h.requests("POST /api/v1/auth/refresh");
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(body_of(refreshes[0]), R"({"refresh_token":"ref-live"})");
    // The renewed pair served just this logout. Keeping it in memory or in the file would bring
    // back the session that is being ended.
    EXPECT_FALSE(h.tokens().has_value());
    EXPECT_FALSE(std::filesystem::exists(h.session_path()));
}

}  // namespace
}  // namespace appaccount
