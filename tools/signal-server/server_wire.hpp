#pragma once
// The server's side of the signalling messages: writing ServerMsg, reading ClientMsg.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/net/signal_msg.hpp"

namespace tools::signal_server {

// Compact JSON, "t" first, fields in their fixed order; absent optional fields are left out.
std::string encode_server_msg(const core::net::ServerMsg& msg);

// Strict reading of one client text frame (same rules as the client's reader).
base::Result<core::net::ClientMsg> decode_client_msg(std::string_view text);

}  // namespace tools::signal_server
