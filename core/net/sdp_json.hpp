#pragma once
// The session-description JSON text carried in the "sdp" field of sdp_offer and sdp_answer:
// {"type":"offer","sdp":"v=0\r\n..."}. The transcript MACs cover this text exactly as it travels.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace core::net {

enum class SdpType { Unspecified, Offer, Pranswer, Answer, Rollback };

struct SessionDescription {
    SdpType type = SdpType::Offer;
    std::string sdp;
    friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

// "Unspecified", "offer", "pranswer", "answer", "rollback".
std::string_view wire_value(SdpType t);

// Compact text with "type" first and "sdp" second. Never fails.
std::string encode_session_description(const SessionDescription& d);

// Keys in any order (others skipped); exactly the five type values; nothing after the object.
base::Result<SessionDescription> decode_session_description(std::string_view text);

}  // namespace core::net
