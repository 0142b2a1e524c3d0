/*
 * Turns client messages into JSON text and JSON text from the signalling server into typed
 * messages. Both directions rest on position: enum values index the wire-word tables, and a
 * variant's index selects its "t" tag. Encoding takes the tag from the variant index and then lets
 * the overload for the held type write the fields. Decoding parses the text, finds the tag's index
 * and uses it to choose which struct to build, returning the error at the first stage that fails.
 * The tables are constant and no state is kept between calls.
 */
#include "core/net/signal_msg.hpp"

#include <array>

#include "core/json/strict_json.hpp"

namespace core::net {

namespace {

using core::json::FieldReader;
using core::json::ObjectFields;
using core::json::Value;
using core::json::Writer;

// Wire values in enumeration order; the enums' underlying values index these tables.
constexpr std::array<std::string_view, 3> kConsentWire = {"accept", "deny", "auto_by_password"};
// The array size is fixed by hand: an extra word fails to compile, but a forgotten one leaves an
// empty view at the end. A new DenyReason therefore needs its word here at the same position and a
// larger size.
constexpr std::array<std::string_view, 6> kDenyWire = {"denied", "consent_timeout", "wrong_password",
                                                       "locked", "busy",    "user_ended"};
constexpr std::array<std::string_view, 13> kErrorWire = {
    "bad_version", "auth_failed", "not_registered", "rate_limited", "target_offline", "target_busy", "unknown_session",
    "too_large",   "bad_message", "timeout",        "replaced",     "forbidden",      "internal"};
// Runs parallel to kErrorWire: index 3 is "rate_limited" there and "RateLimited" here. This table
// is only used for display and never for decoding.
constexpr std::array<std::string_view, 13> kErrorDisplay = {
    "BadVersion", "AuthFailed", "NotRegistered", "RateLimited", "TargetOffline", "TargetBusy", "UnknownSession",
    "TooLarge",   "BadMessage", "Timeout",       "Replaced",    "Forbidden",     "Internal"};

// Linear search with an exact, case-sensitive match, so "accept" is found and "Accept" is not. The
// matching index is cast straight to the enum, which is right only while the table follows the
// enum's order. E must be named by the caller because no argument carries it; N is deduced.
template <class E, std::size_t N>
std::optional<E> from_wire(const std::array<std::string_view, N>& table, std::string_view s) {
    for (std::size_t i = 0; i < N; ++i)
        if (table[i] == s) return static_cast<E>(i);
    return std::nullopt;
}

}  // namespace

// at() throws std::out_of_range for a value cast from outside the enum, where operator[] would
// read past the table.
std::string_view wire_value(ConsentDecision v) { return kConsentWire.at(static_cast<std::size_t>(v)); }
std::string_view wire_value(DenyReason v) { return kDenyWire.at(static_cast<std::size_t>(v)); }
std::string_view wire_value(ServerErrorCode v) { return kErrorWire.at(static_cast<std::size_t>(v)); }
std::string_view display_name(ServerErrorCode v) { return kErrorDisplay.at(static_cast<std::size_t>(v)); }

std::optional<ConsentDecision> consent_decision_from_wire(std::string_view s) {
    return from_wire<ConsentDecision>(kConsentWire, s);
}
std::optional<DenyReason> deny_reason_from_wire(std::string_view s) { return from_wire<DenyReason>(kDenyWire, s); }
std::optional<ServerErrorCode> server_error_code_from_wire(std::string_view s) {
    return from_wire<ServerErrorCode>(kErrorWire, s);
}

// An entry's position must equal both the index of its type in ServerMsg and its case number in
// decode_fields. For example, "bye" is entry 14, server::Bye is alternative 14, and case 14 builds
// it. Inserting a message in the middle means shifting all three together.
const std::vector<std::string_view> kServerMsgTags = {
    "challenge",     "registered",   "ice_servers", "presence",      "claim_code", "session_created",
    "incoming_request", "connect_accepted", "connect_denied", "pake_confirm", "sdp_offer", "sdp_answer",
    "ice_candidate", "relay_data",   "bye",         "error",         "support_queued", "support_claimed"};

// Follows ClientMsg, whose indices differ from ServerMsg even for shared words: "bye" is 10 here
// and 14 above, so the two tables are not interchangeable.
const std::vector<std::string_view> kClientMsgTags = {
    "register",     "query_presence", "create_claim_code", "connect_request", "consent_decision",
    "pake_confirm", "sdp_offer",      "sdp_answer",        "ice_candidate",   "relay_data",
    "bye",          "support_request", "support_cancel"};

// A variant left valueless by an exception has index variant_npos, for which at() throws.
std::string_view tag_of(const ServerMsg& m) { return kServerMsgTags.at(m.index()); }
std::string_view tag_of(const ClientMsg& m) { return kClientMsgTags.at(m.index()); }

// ---- Writing ----

namespace {

// Leaves the object open so the fields can follow the tag; the caller must call end_object.
void begin_client_msg_object(Writer& w, std::string_view tag) {
    w.begin_object();
    w.field("t", tag);
}

void write_optional_text_field(Writer& w, std::string_view key, const std::optional<std::string>& value) {
    w.field_optional(key, value);
}

// The key is written in either case, so "reason" is present in the object even when there is none
// to give.
void encode_deny_reason(Writer& w, const std::optional<DenyReason>& reason) {
    w.key("reason");
    if (reason) w.string(wire_value(*reason));
    else w.null();
}

// One overload per ClientMsg alternative, picked by std::visit in encode_client_msg; an
// alternative without a matching overload fails to compile. The order of calls in each overload is
// the order of fields in the JSON.
void write_fields(Writer& w, const client::Register& m) {
    w.field_u64("version", m.version);
    w.field("device_pubkey", m.device_pubkey);
    w.field("sig", m.sig);
}
void write_fields(Writer& w, const client::QueryPresence& m) { w.field("device_id", m.device_id); }
// Nothing to add: the message consists of its tag alone.
void write_fields(Writer&, const client::CreateClaimCode&) {}
void write_fields(Writer& w, const client::ConnectRequest& m) {
    w.field("target_id", m.target_id);
    w.field("viewer_pubkey", m.viewer_pubkey);
    w.field("pake_msg", m.pake_msg);
    // The account tokens are left out, not written as null, when the viewer is not signed in.
    if (m.token) w.field("token", *m.token);
    // Tested separately from the token, so either one can be sent without the other.
    if (m.entitlement) w.field("entitlement", *m.entitlement);
}
void write_fields(Writer& w, const client::ConsentDecision& m) {
    w.field("session_id", m.session_id);
    w.field("decision", wire_value(m.decision));
    write_optional_text_field(w, "pake_msg", m.pake_msg);
    // Written as given, whatever the decision is; the caller chooses a reason that fits it.
    encode_deny_reason(w, m.reason);
}
void write_fields(Writer& w, const client::PakeConfirm& m) {
    w.field("session_id", m.session_id);
    w.field("mac", m.mac);
}
void write_fields(Writer& w, const client::SdpOffer& m) {
    w.field("session_id", m.session_id);
    w.field("sdp", m.sdp);
    w.field("mac", m.mac);
}
void write_fields(Writer& w, const client::SdpAnswer& m) {
    w.field("session_id", m.session_id);
    w.field("sdp", m.sdp);
    w.field("mac", m.mac);
}
void write_fields(Writer& w, const client::IceCandidate& m) {
    w.field("session_id", m.session_id);
    w.field("candidate", m.candidate);
}
void write_fields(Writer& w, const client::RelayData& m) {
    w.field("session_id", m.session_id);
    w.field_u64("seq", m.seq);
    w.field("data", m.data);
}
void write_fields(Writer& w, const client::Bye& m) {
    w.field("session_id", m.session_id);
    encode_deny_reason(w, m.reason);
}
void write_fields(Writer& w, const client::SupportRequest& m) {
    w.field("team_id", m.team_id);
    w.field("name", m.name);
    w.field("note", m.note);
}
void write_fields(Writer&, const client::SupportCancel&) {}

}  // namespace

// A client::Bye for session "s1" without a reason becomes
// {"t":"bye","session_id":"s1","reason":null}.
std::string encode_client_msg(const ClientMsg& msg) {
    Writer w;
    begin_client_msg_object(w, tag_of(msg));
    std::visit([&w](const auto& m) { write_fields(w, m); }, msg);
    w.end_object();
    // The text is moved out of the writer, which must not be used afterwards.
    return std::move(w).str();
}

// ---- Reading ----

namespace {

// Errors are kept in the reader rather than returned, so the result means nothing until r.error()
// has been checked, which build does after filling the message.
template <class E, std::size_t N>
E enum_field(FieldReader& r, std::string_view key, const std::array<std::string_view, N>& names) {
    return static_cast<E>(r.enumeration(key, names));
}

std::optional<DenyReason> optional_reason(FieldReader& r) {
    const auto idx = r.optional_enumeration("reason", kDenyWire);
    if (!idx) return std::nullopt;
    // The index is the position in kDenyWire: "wrong_password" gives 2, which is
    // DenyReason::WrongPassword.
    return static_cast<DenyReason>(*idx);
}

base::Result<IceCreds> decode_ice_creds(const Value& v) {
    auto f = ObjectFields::pick(v, {"urls", "username", "credential", "ttl"}, "struct IceCreds");
    if (!f) return std::unexpected(std::move(f.error()));
    FieldReader r(*f);
    // Braces make the reads run left to right, in the order listed; with function-call arguments
    // the order would be unspecified. The same holds for the braced messages built in
    // decode_fields.
    IceCreds c{r.text_list("urls"), r.text("username"), r.text("credential"), r.u64("ttl")};
    if (r.error()) return std::unexpected(*r.error());
    return c;
}

// "ice" is optional (null counts as absent); when present it must be complete.
std::optional<IceCreds> optional_ice(FieldReader& r, const ObjectFields& f) {
    const Value* v = f.get("ice");
    // If an earlier field has already failed, the nested object is not decoded, so no second error
    // is put on top of the first.
    if (r.error() || !v || v->is_null()) return std::nullopt;
    auto c = decode_ice_creds(*v);
    if (!c) {
        // Passing the nested error to the outer reader makes the whole message fail. Returning
        // nullopt alone would make a malformed "ice" look like an absent one.
        r.fail(std::move(c.error()));
        return std::nullopt;
    }
    return std::move(*c);
}

// Builds one variant from the object's listed fields; `fill` reads them through a FieldReader.
template <class Msg, class Fill>
base::Result<ServerMsg> build(const Value& root, std::vector<std::string_view> keys, Fill&& fill) {
    auto f = ObjectFields::pick(root, std::move(keys));
    if (!f) return std::unexpected(std::move(f.error()));
    FieldReader r(*f);
    // The fill runs to its end even if a field fails, so the message may hold unusable values
    // until the check below.
    Msg m = fill(r, *f);
    if (r.error()) return std::unexpected(*r.error());
    // Naming the alternative avoids choosing it by conversion, and compiles only if Msg occurs
    // exactly once in ServerMsg.
    return ServerMsg(std::in_place_type<Msg>, std::move(m));
}

// Each case names its type by hand, so the compiler does not notice a case number that disagrees
// with kServerMsgTags.
base::Result<ServerMsg> decode_fields(std::size_t tag, const Value& root) {
    using namespace server;
    using F = const ObjectFields&;
    switch (tag) {
        case 0:
            return build<Challenge>(root, {"version", "nonce"},
                                    [](FieldReader& r, F) { return Challenge{r.u32("version"), r.text("nonce")}; });
        case 1:
            return build<Registered>(root, {"device_id", "ice"}, [](FieldReader& r, F f) {
                Registered m;
                m.device_id = r.text("device_id");
                m.ice = optional_ice(r, f);
                return m;
            });
        // Carries the same four fields as IceCreds, but at the top level of the message; a change
        // to those fields has to be made in decode_ice_creds as well.
        case 2:
            return build<IceServers>(root, {"urls", "username", "credential", "ttl"}, [](FieldReader& r, F) {
                return IceServers{r.text_list("urls"), r.text("username"), r.text("credential"), r.u64("ttl")};
            });
        case 3:
            return build<Presence>(root, {"device_id", "online"},
                                   [](FieldReader& r, F) { return Presence{r.text("device_id"), r.boolean("online")}; });
        case 4:
            return build<ClaimCode>(root, {"code", "expires_in"},
                                    [](FieldReader& r, F) { return ClaimCode{r.text("code"), r.u64("expires_in")}; });
        case 5:
            return build<SessionCreated>(root, {"session_id"},
                                         [](FieldReader& r, F) { return SessionCreated{r.text("session_id")}; });
        case 6:
            return build<IncomingRequest>(root, {"session_id", "viewer_id", "viewer_pubkey", "pake_msg"},
                                          [](FieldReader& r, F) {
                                              return IncomingRequest{r.text("session_id"), r.text("viewer_id"),
                                                                     r.text("viewer_pubkey"), r.text("pake_msg")};
                                          });
        case 7:
            // Any word in kConsentWire is accepted for the decision, "deny" included, so callers
            // have to look at the field.
            return build<ConnectAccepted>(root, {"session_id", "host_pubkey", "decision", "pake_msg"},
                                          [](FieldReader& r, F) {
                                              return ConnectAccepted{
                                                  r.text("session_id"), r.text("host_pubkey"),
                                                  enum_field<core::net::ConsentDecision>(r, "decision", kConsentWire),
                                                  r.text("pake_msg")};
                                          });
        case 8:
            return build<ConnectDenied>(root, {"session_id", "reason"}, [](FieldReader& r, F) {
                return ConnectDenied{r.text("session_id"), optional_reason(r)};
            });
        case 9:
            return build<PakeConfirm>(root, {"session_id", "mac"},
                                      [](FieldReader& r, F) { return PakeConfirm{r.text("session_id"), r.text("mac")}; });
        case 10:
            return build<SdpOffer>(root, {"session_id", "sdp", "mac"}, [](FieldReader& r, F) {
                return SdpOffer{r.text("session_id"), r.text("sdp"), r.text("mac")};
            });
        case 11:
            return build<SdpAnswer>(root, {"session_id", "sdp", "mac"}, [](FieldReader& r, F) {
                return SdpAnswer{r.text("session_id"), r.text("sdp"), r.text("mac")};
            });
        case 12:
            return build<IceCandidate>(root, {"session_id", "candidate"}, [](FieldReader& r, F) {
                return IceCandidate{r.text("session_id"), r.text("candidate")};
            });
        case 13:
            return build<RelayData>(root, {"session_id", "seq", "data"}, [](FieldReader& r, F) {
                return RelayData{r.text("session_id"), r.u64("seq"), r.text("data")};
            });
        case 14:
            return build<Bye>(root, {"session_id", "reason"},
                              [](FieldReader& r, F) { return Bye{r.text("session_id"), optional_reason(r)}; });
        // An error sent by the server decodes successfully into a server::Error value; a failed
        // Result means that the text itself could not be read.
        case 15:
            return build<Error>(root, {"code", "message"}, [](FieldReader& r, F) {
                return Error{enum_field<ServerErrorCode>(r, "code", kErrorWire), r.text("message")};
            });
        case 16:
            return build<SupportQueued>(root, {"request_id", "team_name"}, [](FieldReader& r, F) {
                return SupportQueued{r.text("request_id"), r.text("team_name")};
            });
        case 17:
            return build<SupportClaimed>(root, {"request_id", "by", "ticket"}, [](FieldReader& r, F) {
                return SupportClaimed{r.text("request_id"), r.text("by"), r.text("ticket")};
            });
        default: break;
    }
    // read_tag only yields indices of kServerMsgTags.
    return base::fail("unknown variant index {}", tag);
}

}  // namespace

// The tag is read before any other field because it decides which fields are expected. For
// example, {"t":"presence","device_id":"a","online":true} gives index 3 and then Presence{"a",
// true}. The result owns its strings, so the text need not outlive the call.
base::Result<ServerMsg> decode_server_msg(std::string_view text) {
    auto root = core::json::parse(text, kSignalMaxDepth);
    if (!root) return std::unexpected(std::move(root.error()));
    auto tag = core::json::read_tag(*root, "t", kServerMsgTags);
    if (!tag) return std::unexpected(std::move(tag.error()));
    return decode_fields(*tag, *root);
}

}  // namespace core::net
