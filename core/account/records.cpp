// Record readers driven by one field table per record.
#include "core/account/records.hpp"

#include <array>
#include <limits>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace core::account {
namespace {

using nlohmann::json;

// Required and Default differ only when the key is missing. How null is treated follows from the
// member's type in read_field(), not from this value.
enum class Rule {
    Required,  // a missing key or a null refuses the value
    Optional,  // missing or null gives an empty value
    Default,   // missing gives the value-initialised default; null refuses
};

// One row of a table. The member's type is part of the row's type, so the right read_value()
// overload is picked at compile time.
template <class R, class T>
struct Field {
    std::string_view key;
    T R::*member;
    Rule rule;
};

// These two traits select code paths at compile time: optional members in read_field(), lists in
// read_json().
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// The assertions in these three helpers keep the rule and the member's type in step; read_field()
// relies on that, as it looks at the type alone.
template <class R, class T>
constexpr Field<R, T> required(std::string_view key, T R::*m) {
    static_assert(!IsOptional<T>::value);
    return {key, m, Rule::Required};
}
template <class R, class T>
constexpr Field<R, T> optional(std::string_view key, T R::*m) {
    static_assert(IsOptional<T>::value);
    return {key, m, Rule::Optional};
}
template <class R, class T>
constexpr Field<R, T> defaulted(std::string_view key, T R::*m) {
    static_assert(!IsOptional<T>::value);
    return {key, m, Rule::Default};
}

// One table per record: its name for error texts and its fields in order (the array form's order).
template <class R>
struct Schema;

template <>
struct Schema<Me> {
    static constexpr std::string_view name = "Me";
    static constexpr auto fields = std::tuple{
        required("id", &Me::id), required("email", &Me::email), required("verified", &Me::verified),
        optional("portal_url", &Me::portal_url)};
};

template <>
struct Schema<Device> {
    static constexpr std::string_view name = "Device";
    static constexpr auto fields =
        std::tuple{required("device_id", &Device::device_id), required("alias", &Device::alias),
                   required("unattended", &Device::unattended), required("online", &Device::online)};
};

template <>
struct Schema<Claim> {
    static constexpr std::string_view name = "Claim";
    static constexpr auto fields =
        std::tuple{required("device_id", &Claim::device_id), required("ticket", &Claim::ticket)};
};

// Row order is part of the format: in the array form element 0 is `access_token` and element 1 is
// `refresh_token`. A row inserted anywhere but at the end would shift the meaning of existing
// arrays.
template <>
struct Schema<Tokens> {
    static constexpr std::string_view name = "Tokens";
    static constexpr auto fields = std::tuple{required("access_token", &Tokens::access_token),
                                              required("refresh_token", &Tokens::refresh_token)};
};

template <>
struct Schema<TeamInfo> {
    static constexpr std::string_view name = "TeamInfo";
    static constexpr auto fields = std::tuple{required("id", &TeamInfo::id), required("name", &TeamInfo::name)};
};

template <>
struct Schema<TeamMember> {
    static constexpr std::string_view name = "TeamMember";
    static constexpr auto fields =
        std::tuple{required("user_id", &TeamMember::user_id), required("email", &TeamMember::email),
                   required("role", &TeamMember::role)};
};

// No row is required, so an empty object is a valid state without a team. A null `team` is
// accepted as well, while a null `role` or `members` is refused.
template <>
struct Schema<TeamState> {
    static constexpr std::string_view name = "TeamState";
    static constexpr auto fields =
        std::tuple{optional("team", &TeamState::team), defaulted("role", &TeamState::role),
                   defaulted("members", &TeamState::members)};
};

template <>
struct Schema<TeamSession> {
    static constexpr std::string_view name = "TeamSession";
    static constexpr auto fields = std::tuple{
        required("device_id", &TeamSession::device_id), required("alias", &TeamSession::alias),
        required("customer", &TeamSession::customer),   required("note", &TeamSession::note),
        required("start", &TeamSession::start),         required("secs", &TeamSession::secs),
        required("tech", &TeamSession::tech)};
};

template <>
struct Schema<Sessions> {
    static constexpr std::string_view name = "Sessions";
    static constexpr auto fields = std::tuple{required("sessions", &Sessions::sessions)};
};

template <>
struct Schema<SupportRequest> {
    static constexpr std::string_view name = "SupportRequest";
    static constexpr auto fields = std::tuple{
        required("id", &SupportRequest::id),         required("device_id", &SupportRequest::device_id),
        required("name", &SupportRequest::name),     required("note", &SupportRequest::note),
        required("created_at", &SupportRequest::created_at),
        optional("claimed_by", &SupportRequest::claimed_by)};
};

template <>
struct Schema<Queue> {
    static constexpr std::string_view name = "Queue";
    static constexpr auto fields = std::tuple{required("requests", &Queue::requests)};
};

template <>
struct Schema<Group> {
    static constexpr std::string_view name = "Group";
    static constexpr auto fields = std::tuple{required("id", &Group::id), required("name", &Group::name)};
};

// Only `group_id` and `last_connected_at` may be missing or null. They stand before required rows,
// so the array form has to hold a null in their place.
template <>
struct Schema<Entry> {
    static constexpr std::string_view name = "Entry";
    static constexpr auto fields = std::tuple{
        required("id", &Entry::id),
        required("device_id", &Entry::device_id),
        required("alias", &Entry::alias),
        required("notes", &Entry::notes),
        required("tags", &Entry::tags),
        optional("group_id", &Entry::group_id),
        optional("last_connected_at", &Entry::last_connected_at),
        required("online", &Entry::online),
        required("own", &Entry::own),
        required("unattended", &Entry::unattended)};
};

template <>
struct Schema<AddressBook> {
    static constexpr std::string_view name = "AddressBook";
    static constexpr auto fields =
        std::tuple{required("groups", &AddressBook::groups), required("entries", &AddressBook::entries)};
};

// Declared early because the readers are recursive: a record reads its fields, and a field may be
// a record or a list of records.
template <class R>
base::Status read_record(const json& v, R& out);

// Names the kind and not the content, so that a mistyped value, such as a token, is not copied
// into an error text.
const char* kind_of(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::object: return "an object";
        case json::value_t::array: return "an array";
        case json::value_t::string: return "a text";
        case json::value_t::boolean: return "a bool";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "an integer";
        // The parser stores 1.0 and 1e3 this way, so integer fields refuse them although they are
        // whole numbers.
        case json::value_t::number_float: return "a number with a fraction or exponent";
        default: return "an unexpected value";
    }
}

std::unexpected<base::Error> expected_but(std::string_view what, const json& v) {
    return base::fail("expected {}, found {}", what, kind_of(v));
}

// The scalar readers convert nothing: the number 5 is no text, and they write `out` only on
// success.
base::Status read_value(const json& v, std::string& out) {
    if (!v.is_string()) return expected_but("a text", v);
    out = v.get_ref<const std::string&>();
    return base::ok();
}

// Neither 0 and 1 nor the text "true" count as a bool.
base::Status read_value(const json& v, bool& out) {
    if (!v.is_boolean()) return expected_but("a bool", v);
    out = v.get<bool>();
    return base::ok();
}

// The unsigned case comes first because is_number_integer() is true for unsigned values too. The
// parser stores non-negative integers as unsigned, so 9223372036854775808 would reach the signed
// branch and wrap to a negative number; here it is refused. A value such as -5 takes the second
// branch.
base::Status read_value(const json& v, std::int64_t& out) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return base::fail("integer {} does not fit a signed 64-bit value", u);
        }
        out = static_cast<std::int64_t>(u);
        return base::ok();
    }
    if (v.is_number_integer()) {
        out = v.get<std::int64_t>();
        return base::ok();
    }
    return expected_but("an integer", v);
}

// From parsed text only negative integers reach the signed branch, where -1 is refused instead of
// becoming 18446744073709551615. A JSON value built in code from a signed 5 also lands there and
// is accepted.
base::Status read_value(const json& v, std::uint64_t& out) {
    if (v.is_number_unsigned()) {
        out = v.get<std::uint64_t>();
        return base::ok();
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < 0) return base::fail("integer {} is negative, expected an unsigned one", i);
        out = static_cast<std::uint64_t>(i);
        return base::ok();
    }
    return expected_but("an unsigned integer", v);
}

// Has to stand before the list overload: its call for a record element finds only overloads
// declared above it, since argument-dependent lookup does not look into an unnamed namespace. The
// constraint limits it to types with a Schema, so it does not compete for texts, numbers or lists.
template <class R>
    requires requires { Schema<R>::name; }
base::Status read_value(const json& v, R& out);

template <class T>
base::Status read_value(const json& v, std::vector<T>& out) {
    if (!v.is_array()) return expected_but("an array", v);
    // Collected on the side, so `out` keeps its old content when an element fails. The first bad
    // element ends the read, and its zero-based index goes into the error.
    std::vector<T> items;
    items.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        T item{};
        if (auto s = read_value(v[i], item); !s) {
            return std::unexpected(std::move(s.error()).context(fmt::format("element {}", i)));
        }
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return base::ok();
}

template <class R>
    requires requires { Schema<R>::name; }
base::Status read_value(const json& v, R& out) {
    return read_record(v, out);
}

// A present value of one field; null counts as present here and is judged by the field's rule.
template <class R, class T>
base::Status read_field(const json& v, R& out, const Field<R, T>& f) {
    // A default Status is a success, which the readers below rely on as well.
    base::Status s;
    if constexpr (IsOptional<T>::value) {
        if (v.is_null()) {
            (out.*f.member).reset();
            return base::ok();
        }
        // Read into a temporary, so that a failed read does not leave the optional engaged with a
        // half-read value.
        typename T::value_type value{};
        s = read_value(v, value);
        if (s) out.*f.member = std::move(value);
    } else {
        // Reached for Required and Default alike: a default covers a missing key, not an explicit
        // null.
        if (v.is_null()) {
            s = base::fail("null is not accepted");
        } else {
            s = read_value(v, out.*f.member);
        }
    }
    // Each level adds its own context. A wrong alias in the third element of a device list is
    // reported with "field `alias`", "Device", "element 2" and "list of Device".
    if (!s) return std::unexpected(std::move(s.error()).context(fmt::format("field `{}`", f.key)));
    return base::ok();
}

// Called for a row the input did not mention. T{} is an empty optional for Optional rows and the
// value-initialised member for Default ones.
template <class R, class T>
base::Status missing_field(R& out, const Field<R, T>& f) {
    switch (f.rule) {
        case Rule::Required: return base::fail("missing required field `{}`", f.key);
        case Rule::Optional:
        case Rule::Default: out.*f.member = T{}; return base::ok();
    }
    return base::ok();
}

// Taken from the table itself, so the `seen` flags and the array limit follow when a row is added.
template <class R>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cv_t<decltype(Schema<R>::fields)>>;

// Two passes: the first walks the keys of the input and reads those the table knows, the second
// walks the table and settles the rows not seen. A bad value is therefore reported before a
// missing key. When a key is repeated in the text, the parser has already kept the last value.
template <class R>
base::Status read_object(const json& v, R& out) {
    std::array<bool, field_count<R>> seen{};
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& key = it.key();
        base::Status s;
        // Restarted for every key, since it numbers the table's rows and not the input's keys.
        std::size_t i = 0;
        // Keys are compared exactly; unknown keys are skipped whatever their value.
        auto visit = [&](const auto& f) {
            if (s && f.key == key) {
                seen[i] = true;
                s = read_field(it.value(), out, f);
            }
            ++i;
        };
        // The comma fold calls visit() strictly in table order, so `i` matches the row's position
        // in `seen`.
        std::apply([&](const auto&... f) { (visit(f), ...); }, Schema<R>::fields);
        // The library keeps object keys sorted, so with several bad values the one with the
        // alphabetically first key is reported.
        if (!s) return s;
    }
    base::Status s;
    std::size_t i = 0;
    auto visit = [&](const auto& f) {
        // Once a row has failed, the rest are skipped and the first missing field stays the
        // reported one.
        if (s && !seen[i]) s = missing_field(out, f);
        ++i;
    };
    std::apply([&](const auto&... f) { (visit(f), ...); }, Schema<R>::fields);
    return s;
}

// Reads by position. For Tokens, one element fails with "missing required field `refresh_token`",
// two are read, and three are refused. Unlike unknown keys of an object, surplus elements are an
// error.
template <class R>
base::Status read_array(const json& v, R& out) {
    constexpr std::size_t n = field_count<R>;
    if (v.size() > n) return base::fail("an array of {} elements, expected at most {}", v.size(), n);
    base::Status s;
    std::size_t i = 0;
    auto visit = [&](const auto& f) {
        // A missing trailing element counts as a missing key.
        if (s) s = i < v.size() ? read_field(v[i], out, f) : missing_field(out, f);
        ++i;
    };
    std::apply([&](const auto&... f) { (visit(f), ...); }, Schema<R>::fields);
    return s;
}

// The common entry for both forms of a record, at the top level and nested; it adds the record's
// name to whatever error comes up.
template <class R>
base::Status read_record(const json& v, R& out) {
    base::Status s;
    if (v.is_object()) {
        s = read_object(v, out);
    } else if (v.is_array()) {
        s = read_array(v, out);
    } else {
        s = expected_but("an object or an array", v);
    }
    if (!s) return std::unexpected(std::move(s.error()).context(std::string(Schema<R>::name)));
    return base::ok();
}

}  // namespace

// Fills a local value and returns it only when the whole read succeeded, so a caller does not see
// a partly filled record.
template <class T>
base::Result<T> read_json(const nlohmann::json& value) {
    T out{};
    base::Status s;
    // The error text takes the name from the element's Schema, so at this level only lists of
    // records compile.
    if constexpr (IsVector<T>::value) {
        s = read_value(value, out);
        if (!s) {
            return std::unexpected(std::move(s.error()).context(
                fmt::format("list of {}", Schema<typename T::value_type>::name)));
        }
    } else {
        s = read_record(value, out);
    }
    if (!s) return std::unexpected(std::move(s.error()));
    return out;
}

// The template's body is visible in this source alone, so each type read from elsewhere needs its
// line here; without it the program does not link.
template base::Result<Me> read_json<Me>(const nlohmann::json&);
template base::Result<Device> read_json<Device>(const nlohmann::json&);
template base::Result<std::vector<Device>> read_json<std::vector<Device>>(const nlohmann::json&);
template base::Result<Claim> read_json<Claim>(const nlohmann::json&);
template base::Result<Tokens> read_json<Tokens>(const nlohmann::json&);
template base::Result<TeamInfo> read_json<TeamInfo>(const nlohmann::json&);
template base::Result<TeamMember> read_json<TeamMember>(const nlohmann::json&);
template base::Result<TeamState> read_json<TeamState>(const nlohmann::json&);
template base::Result<TeamSession> read_json<TeamSession>(const nlohmann::json&);
template base::Result<Sessions> read_json<Sessions>(const nlohmann::json&);
template base::Result<SupportRequest> read_json<SupportRequest>(const nlohmann::json&);
template base::Result<Queue> read_json<Queue>(const nlohmann::json&);
template base::Result<AddressBook> read_json<AddressBook>(const nlohmann::json&);
template base::Result<Group> read_json<Group>(const nlohmann::json&);
template base::Result<Entry> read_json<Entry>(const nlohmann::json&);

// Empty or malformed text gives JSON null, the same as the text "null". The reply readers below
// test for an object first, so they take such a value without throwing.
nlohmann::json parse_body(std::string_view text) {
    // With exceptions off, a failed parse yields the library's special discarded value, which is
    // turned into null before it leaves. The nullptr means no parser callback.
    auto v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return nullptr;
    return v;
}

// dump() throws on a string that is not valid UTF-8. Parsed text cannot hold one, but strings put
// in by code can, so the exception becomes an error value.
base::Result<std::string> to_compact_json(const nlohmann::json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception&) {
        return base::fail("JSON text holds a string that is not valid UTF-8");
    }
}

// The result is an object that read_json<Tokens> reads back, provided both tokens are valid UTF-8;
// otherwise the error of to_compact_json() is passed on.
base::Result<std::string> write_tokens(const Tokens& tokens) {
    // The sorted object writer puts "access_token" before "refresh_token".
    return to_compact_json(
        nlohmann::json{{"access_token", tokens.access_token}, {"refresh_token", tokens.refresh_token}});
}

// A missing key, a null and a value of another type all give nothing. An empty text counts as
// present and is returned as such.
std::optional<std::string> info_accounts_url(const nlohmann::json& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find("accounts_url");
    if (it == reply.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The two fields are read independently: a reply with a usable token and a bad expiry still yields
// the token, with `expires_at` left at its default, and the other way round.
EntitlementReply read_entitlement_reply(const nlohmann::json& reply) {
    EntitlementReply out;
    if (!reply.is_object()) return out;
    if (auto it = reply.find("token"); it != reply.end() && it->is_string()) out.token = it->get<std::string>();
    if (auto it = reply.find("expires_at"); it != reply.end() && it->is_number_integer()) {
        std::int64_t value = 0;
        // A failed read is ignored on purpose of leniency: a number above the signed 64-bit range
        // leaves the default in place instead of wrapping.
        if (read_value(*it, value)) out.expires_at = value;
    }
    return out;
}

// Nothing means the reply had no usable list, while an empty vector means the list named nobody.
// Elements that are not texts are skipped, so {"online":["a",5]} gives just "a".
std::optional<std::vector<std::string>> presence_online(const nlohmann::json& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find("online");
    if (it == reply.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& e : *it) {
        if (e.is_string()) ids.push_back(e.get<std::string>());
    }
    return ids;
}

// An empty string stands for "no id", so a reply that carries an empty `device_id` looks the same
// as one without it.
std::string claim_device_id(const nlohmann::json& reply) {
    if (!reply.is_object()) return {};
    auto it = reply.find("device_id");
    if (it == reply.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// "unknown" covers a body that is null, not an object, or without a text under `error`. An empty
// text is passed on unchanged.
std::string reply_error_code(const nlohmann::json& reply) {
    if (!reply.is_object()) return "unknown";
    auto it = reply.find("error");
    if (it == reply.end() || !it->is_string()) return "unknown";
    return it->get<std::string>();
}

}  // namespace core::account
