// Sign-in, sign-out and restore racing each other: the newest sign-in keeps its pair and its
// session.json, and events of older generations are not applied.
#include <fstream>

#include "harness.hpp"

namespace appaccount {
namespace {

namespace au = app::account_ui;
using core::account::Tokens;

std::optional<Tokens> file_tokens(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text(std::istreambuf_iterator<char>(in), {});
    auto pair = core::account::read_tokens(json::parse(text, nullptr, false));
    if (!pair) return std::nullopt;
    return *pair;
}

// Events until one of type T arrives (bounded); all of them, in order.
template <class T>
std::vector<AccountEvent> events_until(Harness& h) {
    std::vector<AccountEvent> out;
    while (auto e = h.next()) {
        const bool last = std::holds_alternative<T>(e->value);
        out.push_back(std::move(*e));
        if (last) break;
    }
    return out;
}

TEST(SignInRace, SignOutThenSignInWhileTheLogoutHangs) {
    Harness h;
    h.sign_in();
    const Tokens old_pair = *h.tokens();
    h.srv.delay("POST /api/v1/auth/logout", 1.5);

    au::sign_out(h.ui);
    EXPECT_FALSE(h.ui.me.has_value());
    // Forgotten before the service has answered: a window closed now leaves no session.json.
    ASSERT_TRUE(eventually([&] { return !h.requests("POST /api/v1/auth/logout").empty(); }));
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(h.session_path()); }));

    au::spawn_login(h.ui, "iki@example.com", kPassword, std::string("123456"));
    auto events = events_until<AccountEvent::LoggedIn>(h);
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(std::holds_alternative<AccountEvent::LoggedIn>(events.back().value));
    EXPECT_TRUE(au::is_current(events.back(), *h.ui.client));

    // Let the hanging logout finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    const auto logouts = h.requests("POST /api/v1/auth/logout");
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(logouts[0]["authorization"], "Bearer " + old_pair.access_token);

    const auto now = h.tokens();
    ASSERT_TRUE(now.has_value());
    EXPECT_NE(*now, old_pair);
    EXPECT_EQ(file_tokens(h.session_path()), now);
    auto me = h.run(h.ui.client->me());
    ASSERT_TRUE(me.has_value());
    EXPECT_EQ(me->email, "iki@example.com");
}

TEST(SignInRace, SignInDuringASlowRestoreWins) {
    Harness h;
    h.srv.tokens("acc-r", "ref-r");
    {
        std::ofstream(h.session_path()) << R"({"access_token":"acc-r","refresh_token":"ref-r"})";
    }
    h.srv.delay("POST /api/v1/auth/refresh", 1.0);
    au::spawn_restore_login(h.ui);
    ASSERT_TRUE(eventually([&] { return !h.requests("POST /api/v1/auth/refresh").empty(); }));
    au::spawn_login(h.ui, kEmail, kPassword, std::nullopt);

    bool logged_in = false;
    bool restored = false;
    while (!(logged_in && restored)) {
        auto e = h.next();
        ASSERT_TRUE(e.has_value());
        if (std::holds_alternative<AccountEvent::LoggedIn>(e->value)) {
            logged_in = true;
            EXPECT_TRUE(au::is_current(*e, *h.ui.client));
        } else if (std::holds_alternative<AccountEvent::SessionRestored>(e->value)) {
            restored = true;
            EXPECT_FALSE(au::is_current(*e, *h.ui.client));
        } else if (std::holds_alternative<AccountEvent::PortalUrl>(e->value)) {
            EXPECT_TRUE(au::is_current(*e, *h.ui.client));  // always applied
        }
    }
    // The service answered the sign-in first (acc-1), the delayed renewal second (acc-2); the
    // sign-in's pair is the one kept, in memory and in the file.
    const auto now = h.tokens();
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->access_token, "acc-1");
    EXPECT_EQ(file_tokens(h.session_path()), now);
}

TEST(SignInRace, OfTwoSignInsTheLaterKeepsItsPairEvenWhenTheFirstEndsLast) {
    Harness h;
    // The first answer is held far longer than the second sign-in takes on a busy machine (a tenth
    // of a second on an idle one), so that it is the one that ends last.
    h.srv.script({{"route", "POST /api/v1/auth/login"}, {"delay", 6.0}});
    au::spawn_login(h.ui, kEmail, kPassword, std::nullopt);
    ASSERT_TRUE(eventually([&] { return !h.requests("POST /api/v1/auth/login").empty(); }));
    au::spawn_login(h.ui, "iki@example.com", kPassword, std::string("123456"));

    std::vector<AccountEvent> events;
    while (events.size() < 2) {
        auto e = h.next(std::chrono::seconds(60));
        ASSERT_TRUE(e.has_value());
        events.push_back(std::move(*e));
    }
    // The faster, later sign-in arrives first and is current; the slow first one is stale.
    ASSERT_TRUE(std::holds_alternative<AccountEvent::LoggedIn>(events[0].value));
    EXPECT_EQ(std::get<AccountEvent::LoggedIn>(events[0].value).me.email, "iki@example.com");
    EXPECT_TRUE(au::is_current(events[0], *h.ui.client));
    EXPECT_FALSE(au::is_current(events[1], *h.ui.client));

    auto me = h.run(h.ui.client->me());
    ASSERT_TRUE(me.has_value());
    EXPECT_EQ(me->email, "iki@example.com");
    EXPECT_EQ(file_tokens(h.session_path()), h.tokens());
}

TEST(SignInRace, ALateSnapshotAfterSignOutIsStale) {
    Harness h;
    h.sign_in();
    h.srv.delay("GET /api/v1/address-book", 0.8);
    au::spawn_refresh_account(h.ui);
    ASSERT_TRUE(eventually([&] { return !h.requests("GET /api/v1/address-book").empty(); }));
    au::sign_out(h.ui);
    auto e = h.next();
    ASSERT_TRUE(e.has_value());
    EXPECT_FALSE(au::is_current(*e, *h.ui.client));
}

TEST(SignInRace, ARestoreAfterASignInDoesNotInstallItsPair) {
    Harness h;
    h.srv.tokens("acc-r", "ref-r");
    {
        std::ofstream(h.session_path()) << R"({"access_token":"acc-r","refresh_token":"ref-r"})";
    }
    const auto stale = h.ctx();  // the restore's generation, taken before the sign-in
    au::spawn_login(h.ui, kEmail, kPassword, std::nullopt);
    ASSERT_NE(as<AccountEvent::LoggedIn>(h.next()), nullptr);
    const auto pair = h.tokens();
    h.run(au::restore_login_task(stale));
    const auto events = h.drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(std::get<AccountEvent::SessionRestored>(events[1].value).me.has_value());
    EXPECT_TRUE(h.requests("POST /api/v1/auth/refresh").empty());
    EXPECT_EQ(h.tokens(), pair);
}

}  // namespace
}  // namespace appaccount
