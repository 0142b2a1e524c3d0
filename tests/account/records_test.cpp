// Reading the account records: presence rules, array form, integer ranges, duplicate keys.
#include <gtest/gtest.h>

#include <limits>

#include "core/account/records.hpp"

namespace ca = core::account;
using nlohmann::json;

namespace {

// Goes through parse_body rather than json::parse, so malformed text turns into null instead of
// throwing. A literal handed to expect_refused should therefore be well-formed JSON, or the
// refusal says nothing about the record's own rules.
json parse(const char* text) { return ca::parse_body(text); }

// T can't be deduced from the text, so callers name it. A refusal counts as complete here when the
// result is empty and its error also renders to some text.
template <class T>
void expect_refused(const char* text) {
    auto r = ca::read_json<T>(parse(text));
    EXPECT_FALSE(r) << text;
    // EXPECT_FALSE does not stop the function, so the error is read under this guard; a result
    // that holds a value has no error to look at.
    if (!r) {
        EXPECT_FALSE(r.error().to_string().empty());
    }
}

}  // namespace

TEST(Records, MePortalUrlOptionalVerifiedRequired) {
    auto me = ca::read_me(parse(R"({"id":"u1","email":"a@b.c","verified":true})"));
    ASSERT_TRUE(me) << me.error().to_string();
    EXPECT_EQ(*me, (ca::Me{"u1", "a@b.c", true, std::nullopt}));

    // A null portal_url reads the same as a missing one.
    me = ca::read_me(parse(R"({"id":"u1","email":"a@b.c","verified":false,"portal_url":null})"));
    ASSERT_TRUE(me);
    EXPECT_EQ(me->portal_url, std::nullopt);

    me = ca::read_me(parse(R"({"id":"u1","email":"a@b.c","verified":false,"portal_url":"https://p/x"})"));
    ASSERT_TRUE(me);
    EXPECT_EQ(me->portal_url, "https://p/x");

    expect_refused<ca::Me>(R"({"id":"u1","email":"a@b.c"})");
    // A required field has to be present with its own type: null does not stand for false, and the
    // number 1 is not taken as true.
    expect_refused<ca::Me>(R"({"id":"u1","email":"a@b.c","verified":null})");
    expect_refused<ca::Me>(R"({"id":"u1","email":"a@b.c","verified":1})");
    expect_refused<ca::Me>(R"({"id":7,"email":"a@b.c","verified":true})");
}

// Separates "absent" from "null". All three fields may be absent, but null is accepted for team
// alone; role and members refuse it.
TEST(Records, TeamStateDefaultsAndNulls) {
    // In array form the values go by position, so [] leaves all the fields at their defaults and
    // [null] gives a null to the first one, team.
    for (const char* text : {"{}", R"({"team":null})", "[]", "[null]"}) {
        auto t = ca::read_team_state(parse(text));
        ASSERT_TRUE(t) << text << ": " << t.error().to_string();
        EXPECT_EQ(*t, ca::TeamState{}) << text;
    }
    expect_refused<ca::TeamState>(R"({"role":null})");
    expect_refused<ca::TeamState>(R"({"members":null})");
    expect_refused<ca::TeamState>(R"({"team":{"id":"t"}})");
    // One bad element refuses the whole list: the first member is complete, the second lacks email
    // and role.
    expect_refused<ca::TeamState>(R"({"members":[{"user_id":"u","email":"e","role":"owner"},{"user_id":"u2"}]})");

    // The two forms may be mixed within one list. The first member is given by position, the
    // second by key, and both must come out as the same kind of record.
    auto t = ca::read_team_state(parse(
        R"({"team":{"id":"t1","name":"Destek"},"role":"owner","members":[["u1","a@b.c","owner"],{"user_id":"u2","email":"d@e.f","role":"member"}]})"));
    ASSERT_TRUE(t) << t.error().to_string();
    EXPECT_EQ(t->team, (ca::TeamInfo{"t1", "Destek"}));
    EXPECT_EQ(t->role, "owner");
    ASSERT_EQ(t->members.size(), 2u);
    EXPECT_EQ(t->members[0], (ca::TeamMember{"u1", "a@b.c", "owner"}));
    EXPECT_EQ(t->members[1], (ca::TeamMember{"u2", "d@e.f", "member"}));
}

TEST(Records, EntryOptionalFields) {
    auto e = ca::read_json<ca::Entry>(parse(
        R"({"id":"e1","device_id":"123456789","alias":"Kasa","notes":"","tags":["a","b"],"last_connected_at":null,"online":true,"own":false,"unattended":true})"));
    ASSERT_TRUE(e) << e.error().to_string();
    // The two nullopts have different causes: group_id is missing from the text, while
    // last_connected_at is there as null.
    EXPECT_EQ(*e, (ca::Entry{"e1", "123456789", "Kasa", "", {"a", "b"}, std::nullopt, std::nullopt, true, false, true}));

    e = ca::read_json<ca::Entry>(parse(
        R"({"id":"e1","device_id":"1","alias":"","notes":"n","tags":[],"group_id":"g1","last_connected_at":-9223372036854775808,"online":false,"own":true,"unattended":false})"));
    ASSERT_TRUE(e) << e.error().to_string();
    EXPECT_EQ(e->group_id, "g1");
    EXPECT_EQ(e->last_connected_at, std::numeric_limits<std::int64_t>::min());

    // The key own is missing here, and a missing bool is refused rather than read as false.
    expect_refused<ca::Entry>(
        R"({"id":"e1","device_id":"1","alias":"","notes":"","tags":[],"online":true,"unattended":true})");
    expect_refused<ca::Entry>(
        R"({"id":"e1","device_id":"1","alias":"","notes":"","tags":["a",1],"online":true,"own":true,"unattended":true})");
}

// start must fit a signed 64-bit integer and secs an unsigned one. A number written with a
// fraction or an exponent is refused even when its value is whole: 1.0 and 1e3 both fail.
TEST(Records, IntegerRanges) {
    // The numbers are pasted in as text, so the digits reach the parser unchanged, including
    // values such as 18446744073709551616 that no 64-bit integer can hold.
    const char* session = R"({"device_id":"1","alias":"a","customer":"c","note":"n","tech":"t","start":%s,"secs":%s})";
    const struct {
        const char* start;
        const char* secs;
        bool ok;
    } cases[] = {
        {"-5", "0", true},
        {"-9223372036854775808", "18446744073709551615", true},
        {"9223372036854775807", "5", true},
        {"9223372036854775808", "5", false},   // start above i64
        {"-9223372036854775809", "5", false},  // start below i64
        {"0", "-5", false},
        {"0", "18446744073709551616", false},  // above u64
        {"1.0", "5", false},
        {"0", "1e3", false},
        {"0", "5.5", false},
        {"\"0\"", "5", false},
    };
    for (const auto& c : cases) {
        // The template is under 100 characters and the longest numbers take 20 each, so 512 bytes
        // leave ample room and nothing is cut off.
        char text[512];
        std::snprintf(text, sizeof text, session, c.start, c.secs);
        auto s = ca::read_json<ca::TeamSession>(parse(text));
        EXPECT_EQ(s.has_value(), c.ok) << text;
    }
    // The table checks acceptance only. This repeats its widest accepted row to check that both
    // limits arrive without rounding, which a detour through double would cause.
    auto s = ca::read_json<ca::TeamSession>(parse(
        R"({"device_id":"1","alias":"a","customer":"c","note":"n","tech":"t","start":-9223372036854775808,"secs":18446744073709551615})"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->start, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(s->secs, std::numeric_limits<std::uint64_t>::max());

    expect_refused<ca::SupportRequest>(R"({"id":"r","device_id":"1","name":"n","note":"","created_at":1.5})");
    auto r = ca::read_json<ca::SupportRequest>(parse(R"({"id":"r","device_id":"1","name":"n","note":"","created_at":-1})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->created_at, -1);
    EXPECT_EQ(r->claimed_by, std::nullopt);
}

TEST(Records, UnknownKeysSkippedDuplicatesKeepLater) {
    // Keys match by exact case: "Ticket" is an unknown key, so its number neither replaces the
    // ticket "t" nor gets the record refused.
    auto c = ca::read_claim(parse(R"({"x":{"deep":[1,2]},"device_id":"1","ticket":"t","Ticket":5})"));
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(*c, (ca::Claim{"1", "t"}));

    auto g = ca::read_json<ca::Group>(parse(R"({"id":"first","name":"n","id":"second"})"));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->id, "second");
    // The earlier value's type does not matter once a later one replaces it.
    g = ca::read_json<ca::Group>(parse(R"({"id":5,"name":"n","id":"ok"})"));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->id, "ok");
}

// In array form the values are matched to fields by position. Tokens needs exactly two, while Me
// takes three or four because its last field, portal_url, is optional. One value too many is
// refused.
TEST(Records, ArrayForm) {
    auto t = ca::read_tokens(parse(R"(["a","b"])"));
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, (ca::Tokens{"a", "b"}));
    expect_refused<ca::Tokens>(R"(["a"])");
    expect_refused<ca::Tokens>(R"(["a","b","c"])");
    expect_refused<ca::Tokens>(R"(["a",null])");

    auto me = ca::read_me(parse(R"(["u1","a@b.c",true])"));
    ASSERT_TRUE(me);
    EXPECT_EQ(*me, (ca::Me{"u1", "a@b.c", true, std::nullopt}));
    me = ca::read_me(parse(R"(["u1","a@b.c",true,null])"));
    ASSERT_TRUE(me);
    expect_refused<ca::Me>(R"(["u1","a@b.c",true,null,1])");
}

TEST(Records, ListsAndContainers) {
    auto d = ca::read_devices(parse("[]"));
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->empty());
    expect_refused<std::vector<ca::Device>>(R"({"devices":[]})");
    // The empty object lacks the required fields, and that fails the list as a whole instead of
    // yielding just the first device.
    expect_refused<std::vector<ca::Device>>(R"([{"device_id":"1","alias":"a","unattended":false,"online":true},{}])");
    // By position the third value is unattended and the fourth online, so the second device is
    // unattended and offline.
    d = ca::read_devices(parse(R"([{"device_id":"1","alias":"a","unattended":false,"online":true},["2","b",true,false]])"));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, (std::vector<ca::Device>{{"1", "a", false, true}, {"2", "b", true, false}}));

    // A container's lists are required: a missing or null list is refused, not read as empty. Only
    // an actual [] gives an empty list.
    expect_refused<ca::Queue>("{}");
    expect_refused<ca::Sessions>(R"({"sessions":null})");
    expect_refused<ca::AddressBook>(R"({"groups":[]})");
    // A record is read from an object or an array; null and plain scalars match neither form.
    for (const char* text : {"null", "\"text\"", "5", "true"}) {
        expect_refused<ca::Queue>(text);
        expect_refused<ca::Me>(text);
    }
    auto book = ca::read_address_book(parse(R"({"groups":[{"id":"g","name":"Ofis"}],"entries":[]})"));
    ASSERT_TRUE(book);
    EXPECT_EQ(book->groups, (std::vector<ca::Group>{{"g", "Ofis"}}));
}

// A body that can't be parsed becomes null rather than an error. Text after the value spoils the
// whole body, while surrounding white space does not.
TEST(Records, BodyParsing) {
    EXPECT_TRUE(ca::parse_body("").is_null());
    EXPECT_TRUE(ca::parse_body("not json").is_null());
    EXPECT_TRUE(ca::parse_body("{\"a\":1} trailing").is_null());
    EXPECT_EQ(ca::parse_body(" {\"a\":1}\n"), json({{"a", 1}}));
}

TEST(Records, TokensWriterIsCompactAccessFirst) {
    auto text = ca::write_tokens({"acc \"1\"", "ref-ü"});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\"access_token\":\"acc \\\"1\\\"\",\"refresh_token\":\"ref-ü\"}");
    // The byte 0xFF can't occur in UTF-8, so there is no valid JSON text to write and the writer
    // reports failure.
    EXPECT_FALSE(ca::write_tokens({"\xff", "r"}));
}

// These readers look at one key at a time, so a value of the wrong type leaves only its own field
// empty and does not fail the reply, unlike the records above.
TEST(Records, KeyByKeyReplies) {
    EXPECT_EQ(ca::info_accounts_url(parse(R"({"accounts_url":"https://a/api/v1"})")), "https://a/api/v1");
    EXPECT_EQ(ca::info_accounts_url(parse(R"({"accounts_url":5})")), std::nullopt);
    EXPECT_EQ(ca::info_accounts_url(parse("[]")), std::nullopt);

    auto e = ca::read_entitlement_reply(parse(R"({"token":"t","expires_at":9223372036854775807})"));
    EXPECT_EQ(e.token, "t");
    EXPECT_EQ(e.expires_at, std::numeric_limits<std::int64_t>::max());
    // Out of range by one, fractional, quoted and missing: each costs expires_at but leaves the
    // token readable.
    for (const char* text : {R"({"token":"t","expires_at":9223372036854775808})", R"({"token":"t","expires_at":1.5})",
                             R"({"token":"t","expires_at":"100"})", R"({"token":"t"})"}) {
        e = ca::read_entitlement_reply(parse(text));
        EXPECT_EQ(e.token, "t");
        EXPECT_EQ(e.expires_at, std::nullopt) << text;
    }
    EXPECT_EQ(ca::read_entitlement_reply(parse(R"({"token":5,"expires_at":1})")).token, std::nullopt);

    // Elements that aren't strings are skipped, but an online value that isn't a list gives no
    // result at all.
    EXPECT_EQ(ca::presence_online(parse(R"({"online":["1",2,null,"3"]})")), (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(ca::presence_online(parse(R"({"online":"1"})")), std::nullopt);
    EXPECT_EQ(ca::claim_device_id(parse(R"({"device_id":"123456789"})")), "123456789");
    // The fallbacks differ by reader: an empty string here, and "unknown" for an error code that
    // can't be read.
    EXPECT_EQ(ca::claim_device_id(parse(R"({"device_id":1})")), "");
    EXPECT_EQ(ca::reply_error_code(parse(R"({"error":"forbidden"})")), "forbidden");
    EXPECT_EQ(ca::reply_error_code(parse("oops")), "unknown");
}
