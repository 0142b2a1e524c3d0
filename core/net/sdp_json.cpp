/*
 * Converts a session description to and from its JSON text, with one table of type names serving
 * both directions. Parse, field and value errors are returned to the caller.
 */
#include "core/net/sdp_json.hpp"

#include <array>

#include "core/json/strict_json.hpp"

namespace core::net {

namespace {

// The order must match SdpType: encoding indexes with the enum value and decoding casts the index
// back, so "answer" and Answer are both 3.
constexpr std::array<std::string_view, 5> kSdpTypes = {"Unspecified", "offer", "pranswer", "answer", "rollback"};
constexpr std::size_t kSdpMaxDepth = 128;

}  // namespace

std::string_view wire_value(SdpType t) { return kSdpTypes.at(static_cast<std::size_t>(t)); }

std::string encode_session_description(const SessionDescription& d) {
    core::json::Writer w;
    w.begin_object();
    w.field("type", wire_value(d.type));
    w.field("sdp", d.sdp);
    w.end_object();
    return std::move(w).str();
}

base::Result<SessionDescription> decode_session_description(std::string_view text) {
    auto root = core::json::parse(text, kSdpMaxDepth);
    if (!root) return std::unexpected(std::move(root.error()));
    auto f = core::json::ObjectFields::pick(*root, {"type", "sdp"}, "struct RTCSessionDescription");
    if (!f) return std::unexpected(std::move(f.error()));
    core::json::FieldReader r(*f);
    SessionDescription d;
    d.type = static_cast<SdpType>(r.enumeration("type", kSdpTypes));
    d.sdp = r.text("sdp");
    // One check after both reads covers either field; until it passes, `d` must not be used.
    if (r.error()) return std::unexpected(*r.error());
    return d;
}

}  // namespace core::net
