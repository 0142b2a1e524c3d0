/*
 * Turns server messages into JSON text and client JSON text into typed messages for the signalling
 * server. Writing opens one object, puts the tag in and lets std::visit choose the fields overload
 * for the alternative the message holds. Reading parses the text, maps the tag word to an index
 * and switches on that index to build the matching client type. A failure in parsing, in the tag
 * or in the fields comes back as an error, so a caller gets either a filled ClientMsg or the
 * error. Nothing is kept between calls.
 */
#include "tools/signal-server/server_wire.hpp"

#include <array>

#include "core/json/strict_json.hpp"

namespace tools::signal_server {

namespace {

using namespace core::net;
using core::json::FieldReader;
using core::json::ObjectFields;
using core::json::Value;
using core::json::Writer;

// decode_fields casts an index in this table straight to core::net::ConsentDecision, so the order
// must follow that enum's values: "deny" is index 1 and becomes the enumerator with value 1.
// Reordering one side alone changes meanings without a compile error.
constexpr std::array<std::string_view, 3> kConsentWire = {"accept", "deny", "auto_by_password"};
// optional_reason casts the index to DenyReason, so this order is tied to that enum: "locked"
// gives 3. Only reading uses the table. Writing takes its words from wire_value, so a word changed
// here alone would be read but not written.
constexpr std::array<std::string_view, 6> kDenyWire = {"denied", "consent_timeout", "wrong_password",
                                                       "locked", "busy",    "user_ended"};

// An empty reason leaves the key out altogether; no null is written in its place.
void reason_field(Writer& w, const std::optional<DenyReason>& r) {
    if (r) w.field("reason", wire_value(*r));
}

// Writes into an object the caller has already opened, which lets the same four keys stand at the
// top level for IceServers and under "ice" for Registered. An empty list of urls still gives an
// empty array.
void write_ice(Writer& w, const std::vector<std::string>& urls, const std::string& user, const std::string& cred,
               std::uint64_t ttl) {
    w.key("urls");
    w.begin_array();
    for (const auto& u : urls) w.string(u);
    w.end_array();
    w.field("username", user);
    w.field("credential", cred);
    w.field_u64("ttl", ttl);
}

// The fields overloads add members only; encode_server_msg owns the outer braces and the tag. A
// new ServerMsg alternative needs its own overload here, or the std::visit call there does not
// compile. The order of the calls is the order of the fields in the text.
void fields(Writer& w, const server::Challenge& m) {
    w.field_u64("version", m.version);
    w.field("nonce", m.nonce);
}
void fields(Writer& w, const server::Registered& m) {
    w.field("device_id", m.device_id);
    // Without ice data the "ice" key is absent, and device_id is the one field beside the tag.
    if (m.ice) {
        w.key("ice");
        w.begin_object();
        write_ice(w, m.ice->urls, m.ice->username, m.ice->credential, m.ice->ttl);
        w.end_object();
    }
}
void fields(Writer& w, const server::IceServers& m) { write_ice(w, m.urls, m.username, m.credential, m.ttl); }
void fields(Writer& w, const server::Presence& m) {
    w.field("device_id", m.device_id);
    w.field_bool("online", m.online);
}
void fields(Writer& w, const server::ClaimCode& m) {
    w.field("code", m.code);
    w.field_u64("expires_in", m.expires_in);
}
void fields(Writer& w, const server::SessionCreated& m) { w.field("session_id", m.session_id); }
void fields(Writer& w, const server::IncomingRequest& m) {
    w.field("session_id", m.session_id);
    w.field("viewer_id", m.viewer_id);
    w.field("viewer_pubkey", m.viewer_pubkey);
    w.field("pake_msg", m.pake_msg);
}
void fields(Writer& w, const server::ConnectAccepted& m) {
    w.field("session_id", m.session_id);
    w.field("host_pubkey", m.host_pubkey);
    w.field("decision", wire_value(m.decision));
    w.field("pake_msg", m.pake_msg);
}
void fields(Writer& w, const server::ConnectDenied& m) {
    w.field("session_id", m.session_id);
    reason_field(w, m.reason);
}
void fields(Writer& w, const server::PakeConfirm& m) {
    w.field("session_id", m.session_id);
    w.field("mac", m.mac);
}
void fields(Writer& w, const server::SdpOffer& m) {
    w.field("session_id", m.session_id);
    w.field("sdp", m.sdp);
    w.field("mac", m.mac);
}
void fields(Writer& w, const server::SdpAnswer& m) {
    w.field("session_id", m.session_id);
    w.field("sdp", m.sdp);
    w.field("mac", m.mac);
}
void fields(Writer& w, const server::IceCandidate& m) {
    w.field("session_id", m.session_id);
    w.field("candidate", m.candidate);
}
void fields(Writer& w, const server::RelayData& m) {
    w.field("session_id", m.session_id);
    w.field_u64("seq", m.seq);
    w.field("data", m.data);
}
void fields(Writer& w, const server::Bye& m) {
    w.field("session_id", m.session_id);
    reason_field(w, m.reason);
}
void fields(Writer& w, const server::Error& m) {
    w.field("code", wire_value(m.code));
    w.field("message", m.message);
}
void fields(Writer& w, const server::SupportQueued& m) {
    w.field("request_id", m.request_id);
    w.field("team_name", m.team_name);
}
void fields(Writer& w, const server::SupportClaimed& m) {
    w.field("request_id", m.request_id);
    w.field("by", m.by);
    w.field("ticket", m.ticket);
}

// No index means no reason. If the reader noted an error instead, build rejects the whole message,
// so what is returned here no longer matters.
std::optional<DenyReason> optional_reason(FieldReader& r) {
    const auto idx = r.optional_enumeration("reason", kDenyWire);
    if (!idx) return std::nullopt;
    return static_cast<DenyReason>(*idx);
}

// GCC 12 under -fsanitize=address warns that the reader's error may be used uninitialised when
// copied out (a false report: it is a default-constructed optional); scoped to this one template.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <class Msg, class Fill>
base::Result<ClientMsg> build(const Value& root, std::vector<std::string_view> keys, Fill&& fill) {
    // A failed pick returns before fill runs, so the lambdas can count on having an object to read
    // from.
    auto f = ObjectFields::pick(root, std::move(keys));
    if (!f) return std::unexpected(std::move(f.error()));
    FieldReader r(*f);
    Msg m = fill(r);
    // The reader holds its error until here, so fill runs to its end even after a bad field. The
    // check must come before m is used, because m may then hold placeholder values, such as an
    // enum cast from an index that matched nothing.
    if (r.error()) return std::unexpected(*r.error());
    return ClientMsg(std::in_place_type<Msg>, std::move(m));
}
#pragma GCC diagnostic pop

// The tag is an index into kClientMsgTags, so the case numbers must keep step with that table:
// index 9 builds a RelayData. The key list given to build and the names read in its lambda belong
// together; a new field has to go into both.
base::Result<ClientMsg> decode_fields(std::size_t tag, const Value& root) {
    using namespace client;
    using R = FieldReader&;
    switch (tag) {
        case 0:
            return build<Register>(root, {"version", "device_pubkey", "sig"}, [](R r) {
                // Braced values are evaluated left to right and matched to the struct's members by
                // position. Two text fields swapped here, or in the cases below, would still
                // compile and land in each other's member.
                return Register{r.u32("version"), r.text("device_pubkey"), r.text("sig")};
            });
        case 1:
            return build<QueryPresence>(root, {"device_id"}, [](R r) { return QueryPresence{r.text("device_id")}; });
        // Even a message without fields goes through build, so the root still passes
        // ObjectFields::pick with an empty key list.
        case 2: return build<CreateClaimCode>(root, {}, [](R) { return CreateClaimCode{}; });
        case 3:
            return build<ConnectRequest>(root, {"target_id", "viewer_pubkey", "pake_msg", "token", "entitlement"},
                                         [](R r) {
                                             return ConnectRequest{r.text("target_id"), r.text("viewer_pubkey"),
                                                                   r.text("pake_msg"), r.optional_text("token"),
                                                                   r.optional_text("entitlement")};
                                         });
        case 4:
            // Both core::net and its client namespace have a ConsentDecision, the enum and the
            // message, so the two are written with their namespaces here.
            return build<client::ConsentDecision>(root, {"session_id", "decision", "pake_msg", "reason"}, [](R r) {
                client::ConsentDecision m;
                m.session_id = r.text("session_id");
                m.decision = static_cast<core::net::ConsentDecision>(r.enumeration("decision", kConsentWire));
                m.pake_msg = r.optional_text("pake_msg");
                m.reason = optional_reason(r);
                return m;
            });
        case 5:
            return build<PakeConfirm>(root, {"session_id", "mac"},
                                      [](R r) { return PakeConfirm{r.text("session_id"), r.text("mac")}; });
        case 6:
            return build<SdpOffer>(root, {"session_id", "sdp", "mac"},
                                   [](R r) { return SdpOffer{r.text("session_id"), r.text("sdp"), r.text("mac")}; });
        case 7:
            return build<SdpAnswer>(root, {"session_id", "sdp", "mac"},
                                    [](R r) { return SdpAnswer{r.text("session_id"), r.text("sdp"), r.text("mac")}; });
        case 8:
            return build<IceCandidate>(root, {"session_id", "candidate"},
                                       [](R r) { return IceCandidate{r.text("session_id"), r.text("candidate")}; });
        case 9:
            return build<RelayData>(root, {"session_id", "seq", "data"},
                                    [](R r) { return RelayData{r.text("session_id"), r.u64("seq"), r.text("data")}; });
        case 10:
            return build<Bye>(root, {"session_id", "reason"},
                              [](R r) { return Bye{r.text("session_id"), optional_reason(r)}; });
        case 11:
            return build<SupportRequest>(root, {"team_id", "name", "note"}, [](R r) {
                return SupportRequest{r.text("team_id"), r.text("name"), r.text("note")};
            });
        case 12: return build<SupportCancel>(root, {}, [](R) { return SupportCancel{}; });
        default: break;
    }
    // Reached for an index of 13 or more, for example when the tag table has grown and the switch
    // has not.
    return base::fail("unknown variant index {}", tag);
}

}  // namespace

std::string encode_server_msg(const ServerMsg& msg) {
    Writer w;
    w.begin_object();
    w.field("t", tag_of(msg));
    std::visit([&w](const auto& m) { fields(w, m); }, msg);
    w.end_object();
    return std::move(w).str();
}

// The depth limit applies during parsing, before the tag is looked at. The parsed root must live
// until decode_fields returns, since the tag and the fields are both read from it.
base::Result<ClientMsg> decode_client_msg(std::string_view text) {
    auto root = core::json::parse(text, kSignalMaxDepth);
    if (!root) return std::unexpected(std::move(root.error()));
    auto tag = core::json::read_tag(*root, "t", kClientMsgTags);
    if (!tag) return std::unexpected(std::move(tag.error()));
    return decode_fields(*tag, *root);
}

}  // namespace tools::signal_server
