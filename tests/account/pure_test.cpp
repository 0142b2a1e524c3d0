// The account client's pure functions.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/account/account_client.hpp"
#include "core/account/error_text.hpp"

namespace ca = core::account;
using nlohmann::json;

// ws becomes http, wss becomes https, a missing scheme counts as http, and everything from the
// first slash after the host gives way to /api/v1. Scheme matching is case-sensitive: "WSS" is
// left as written, though its path is still replaced.
TEST(WebBaseFromServer, Table) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"wss://127.0.0.1:8443/ws", "https://127.0.0.1:8443/api/v1"},
        {"ws://10.0.0.5:9000", "http://10.0.0.5:9000/api/v1"},
        {"10.0.0.5:9000/x", "http://10.0.0.5:9000/api/v1"},
        {"https://signal.example.com/a/b", "https://signal.example.com/api/v1"},
        {"WSS://signal.example.com/ws", "WSS://signal.example.com/api/v1"},
        {"ws://[::1]:7000/ws", "http://[::1]:7000/api/v1"},
    };
    for (const auto& c : cases) EXPECT_EQ(ca::web_base_from_server(c.in), c.out) << c.in;
}

// The rows fix these rules: surrounding blanks and trailing slashes are dropped, https may name
// any host, and http passes only for a loopback host with an explicit port. Schemes must be lower
// case. An '@' is refused before the first path slash, where it would mark user info, but allowed
// in the path.
TEST(CheckAccountsUrl, Table) {
    // nullopt means the address is refused. The bytes C2 A0 in the second row are a UTF-8 no-break
    // space, so cleaning covers more than ASCII blanks.
    const struct {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"  https://10.0.0.5/api/v1//  ", "https://10.0.0.5/api/v1"},
        {"\t\xC2\xA0https://acc.example.com/api/v1/\n", "https://acc.example.com/api/v1"},
        {"http://localhost:8080/api/v1", "http://localhost:8080/api/v1"},
        {"http://127.0.0.1:9000/api/v1", "http://127.0.0.1:9000/api/v1"},
        {"http://[::1]:9000/api/v1", "http://[::1]:9000/api/v1"},
        {"http://localhost/api/v1", std::nullopt},
        {"http://10.0.0.5:8080/api/v1", std::nullopt},
        {"HTTPS://10.0.0.5/api/v1", std::nullopt},
        {"HTTP://localhost:8080/api/v1", std::nullopt},
        {"https://user@10.0.0.5/api/v1", std::nullopt},
        {"https://10.0.0.5/api/@v1", "https://10.0.0.5/api/@v1"},
        {"https:///api/v1", std::nullopt},
        {"https://", std::nullopt},
        {"ftp://10.0.0.5/api/v1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ca::check_accounts_url(c.in), c.out) << c.in;
}

TEST(CheckAccountsUrl, LengthLimitIs256BytesAfterCleaning) {
    const std::string head = "https://acc.example.com/";
    // `head` is 24 bytes long, so this appends 232 letters and `over` appends 233.
    const std::string at_limit = head + std::string(256 - head.size(), 'a');
    const std::string over = head + std::string(257 - head.size(), 'a');
    ASSERT_EQ(at_limit.size(), 256u);
    ASSERT_EQ(over.size(), 257u);
    EXPECT_EQ(ca::check_accounts_url(at_limit), at_limit);
    EXPECT_EQ(ca::check_accounts_url(over), std::nullopt);
    // Trailing slashes and blanks do not count.
    EXPECT_EQ(ca::check_accounts_url("  " + at_limit + "///  "), at_limit);
}

// Only a string under "error" in an object becomes the code. A number, a missing key or a body
// that is no object gives "unknown", while an empty string is kept as it is.
TEST(AccountError, FromReplyAndCode) {
    const struct {
        json body;
        std::string code;
    } cases[] = {
        {json{{"error", "invalid_credentials"}, {"x", 1}}, "invalid_credentials"},
        {json{{"error", 5}}, "unknown"},
        {json::object(), "unknown"},
        {json::array({"error"}), "unknown"},
        {json("error"), "unknown"},
        {json(nullptr), "unknown"},
        {json{{"error", ""}}, ""},
    };
    for (const auto& c : cases) {
        const auto e = ca::AccountError::from_reply(418, c.body);
        // The comparison includes the status, so 418 has to come through unchanged even when the
        // body is unusable.
        EXPECT_EQ(e, (ca::AccountError{ca::AccountError::Api{c.code, 418}})) << c.body.dump();
        EXPECT_EQ(e.code(), c.code);
    }
    // Errors that did not come from a reply still have a code, so callers can branch on code()
    // alone; the message text does not affect it.
    EXPECT_EQ(ca::AccountError::network("connection refused").code(), "network");
    EXPECT_EQ(ca::AccountError::logged_out().code(), "logged_out");
}

// The match is exact: another case, a trailing blank or a longer word such as "owners" gives no
// owner rights.
TEST(IsOwnerRole, OnlyExactOwner) {
    EXPECT_TRUE(ca::is_owner_role("owner"));
    for (const char* r : {"Owner", "owner ", "", "admin", "member", "owners"}) EXPECT_FALSE(ca::is_owner_role(r)) << r;
}

// The text follows the code, not the status: "forbidden" and "use_portal" both arrive with 403 but
// read differently, and an Api error coded "network" reads like a real network failure. Codes
// without a text of their own are appended to a general sentence. Lookup is case-sensitive, so
// "Forbidden" lands there too, and an empty code leaves the sentence ending in a blank.
TEST(AccountErrorText, Table) {
    const struct {
        ca::AccountError error;
        const char* text;
    } cases[] = {
        {ca::AccountError::network("tcp connect failed"), "Sunucuya ulaşılamadı."},
        {ca::AccountError::logged_out(), "Oturum sona erdi. Yeniden giriş yapın."},
        {{ca::AccountError::Api{"network", 500}}, "Sunucuya ulaşılamadı."},
        {{ca::AccountError::Api{"invalid_email", 400}}, "E-posta adresi geçersiz."},
        {{ca::AccountError::Api{"weak_password", 400}}, "Parola 10 ile 128 karakter arasında olmalı."},
        {{ca::AccountError::Api{"invalid_credentials", 401}}, "E-posta ya da parola hatalı."},
        {{ca::AccountError::Api{"email_not_verified", 403}}, "E-posta henüz doğrulanmadı."},
        {{ca::AccountError::Api{"invalid_token", 400}}, "Kod geçersiz ya da süresi dolmuş."},
        {{ca::AccountError::Api{"rate_limited", 429}}, "Çok fazla deneme. Biraz bekleyin."},
        {{ca::AccountError::Api{"duplicate_or_bad_group", 409}}, "Bu cihaz zaten defterde."},
        {{ca::AccountError::Api{"not_found", 404}}, "Kayıt bulunamadı."},
        {{ca::AccountError::Api{"logged_out", 401}}, "Oturum sona erdi. Yeniden giriş yapın."},
        {{ca::AccountError::Api{"already_in_team", 409}}, "Zaten bir ekiptesiniz."},
        {{ca::AccountError::Api{"owner_cannot_leave", 409}}, "Ekip yöneticisi ayrılamaz; ekibi silebilirsiniz."},
        {{ca::AccountError::Api{"forbidden", 403}}, "Bu işlem için yetkiniz yok."},
        {{ca::AccountError::Api{"bad_name", 400}}, "Ad geçersiz."},
        {{ca::AccountError::Api{"invalid_code", 401}}, "Doğrulama kodu hatalı."},
        {{ca::AccountError::Api{"use_portal", 403}}, "Bu işlem Tavrune hesap sayfasından yapılır; tarayıcıda açıldı."},
        {{ca::AccountError::Api{"unknown", 500}}, "İşlem tamamlanamadı: unknown"},
        {{ca::AccountError::Api{"Forbidden", 403}}, "İşlem tamamlanamadı: Forbidden"},
        {{ca::AccountError::Api{"two_factor_required", 401}}, "İşlem tamamlanamadı: two_factor_required"},
        {{ca::AccountError::Api{"", 400}}, "İşlem tamamlanamadı: "},
    };
    for (const auto& c : cases) EXPECT_EQ(ca::account_error_text(c.error), c.text) << c.error.code();
}

// Dots are encoded although URLs allow them bare, because a segment of ".." would be resolved as
// the parent directory. Other characters are encoded byte by byte in UTF-8, so "ü" (C3 BC) becomes
// "%C3%BC".
TEST(PathSegment, EncodesEverythingThatCouldLeaveTheSegment) {
    const struct {
        const char* id;
        const char* encoded;
    } cases[] = {
        {"e-12_ab~", "e-12_ab~"},
        {"a/b", "a%2Fb"},
        {"..", "%2E%2E"},
        {"../team", "%2E%2E%2Fteam"},
        {"x?y=1#z", "x%3Fy%3D1%23z"},
        {"a b%", "a%20b%25"},
        {"ü", "%C3%BC"},
    };
    for (const auto& c : cases) EXPECT_EQ(ca::path_segment(c.id), c.encoded) << c.id;
    // An empty id has no encoding and is an error, since the resulting path would have lost its
    // segment and could name another resource.
    EXPECT_EQ(ca::path_segment("").error().code(), "network");
}

// The second argument must exceed the first by more than 60: 1061 against 1000 passes, 1060 does
// not.
TEST(EntitlementValid, SixtySecondMarginWithoutOverflow) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    EXPECT_TRUE(ca::entitlement_valid(1000, 1061));
    EXPECT_FALSE(ca::entitlement_valid(1000, 1060));
    EXPECT_FALSE(ca::entitlement_valid(1000, 1000));
    EXPECT_TRUE(ca::entitlement_valid(kMax - 61, kMax));
    EXPECT_FALSE(ca::entitlement_valid(kMax - 60, kMax));
    EXPECT_FALSE(ca::entitlement_valid(kMin, kMin));
    // Subtracting the margin from kMin + 59 would fall below the smallest int64 value, and signed
    // overflow is undefined in C++. The rows near kMin and kMax hold the margin to 60 at both ends
    // of the range.
    EXPECT_FALSE(ca::entitlement_valid(kMin, kMin + 59));
    EXPECT_FALSE(ca::entitlement_valid(kMin, kMin + 60));
    EXPECT_TRUE(ca::entitlement_valid(kMin, kMin + 61));
}

TEST(ParseUrl, PartsAndRefusals) {
    auto u = ca::parse_url("https://[::1]:8443/api/v1/x?from=-5#frag");
    ASSERT_TRUE(u) << u.error().to_string();
    EXPECT_TRUE(u->https);
    // The brackets are removed from `host` but stay in `authority`, where they separate the IPv6
    // address from the port. The target keeps the query and loses the fragment, which is not sent
    // to servers.
    EXPECT_EQ(u->host, "::1");
    EXPECT_EQ(u->port, 8443);
    EXPECT_EQ(u->authority, "[::1]:8443");
    EXPECT_EQ(u->target, "/api/v1/x?from=-5");

    u = ca::parse_url("http://example.com");
    ASSERT_TRUE(u);
    // Without a port http means 80, and an empty path becomes "/", as a request line needs a
    // target.
    EXPECT_EQ(u->port, 80);
    EXPECT_EQ(u->target, "/");

    // Ports must lie in 1 to 65535; 70000 cut to 16 bits would silently become 4464. The other
    // rows cover a missing or foreign scheme, an empty host, user info, a second colon, a blank
    // and an unclosed bracket.
    for (const char* bad : {"example.com/x", "ftp://x/", "http:///x", "http://u@h/x", "http://h:0/", "http://h:70000/",
                            "http://h:1:2/", "http://h/a b", "http://[::1/"}) {
        EXPECT_FALSE(ca::parse_url(bad)) << bad;
    }
}

// https counts for any host, plain http only when the traffic stays on this machine: all of
// 127.x.x.x, ::1, and localhost in any case. The name must match as a whole, so
// localhost.example.com does not qualify.
TEST(IsPrivateChannel, HttpsOrLoopback) {
    for (const char* yes : {"https://10.0.0.5/", "http://127.0.0.1:1/", "http://127.9.9.9:1/", "http://[::1]:1/",
                            "http://LOCALHOST:1/"}) {
        // The parse result is dereferenced unchecked, so a row added to either list has to be a
        // URL that parse_url() accepts.
        EXPECT_TRUE(ca::is_private_channel(*ca::parse_url(yes))) << yes;
    }
    for (const char* no : {"http://10.0.0.5:1/", "http://128.0.0.1/", "http://localhost.example.com/",
                           "http://[::2]:1/"}) {
        EXPECT_FALSE(ca::is_private_channel(*ca::parse_url(no))) << no;
    }
}
