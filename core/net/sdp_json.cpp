#include "core/net/sdp_json.hpp"

namespace core::net {
std::string_view wire_value(SdpType) { return {}; }
std::string encode_session_description(const SessionDescription&) { return "{}"; }
base::Result<SessionDescription> decode_session_description(std::string_view) { return base::fail("not yet"); }
}  // namespace core::net
