#include "core/net/signal_msg.hpp"

namespace core::net {
std::string_view wire_value(ConsentDecision) { return {}; }
std::string_view wire_value(DenyReason) { return {}; }
std::string_view wire_value(ServerErrorCode) { return {}; }
std::string_view display_name(ServerErrorCode) { return {}; }
std::optional<ConsentDecision> consent_decision_from_wire(std::string_view) { return {}; }
std::optional<DenyReason> deny_reason_from_wire(std::string_view) { return {}; }
std::optional<ServerErrorCode> server_error_code_from_wire(std::string_view) { return {}; }
const std::vector<std::string_view> kServerMsgTags;
const std::vector<std::string_view> kClientMsgTags;
std::string_view tag_of(const ServerMsg&) { return {}; }
std::string_view tag_of(const ClientMsg&) { return {}; }
std::string encode_client_msg(const ClientMsg&) { return "{}"; }
base::Result<ServerMsg> decode_server_msg(std::string_view) { return base::fail("not yet"); }
}  // namespace core::net
