#pragma once
// Messages between a client and the signalling server: one JSON object per WebSocket text frame,
// tagged by "t". `ClientMsg` is what clients send, `ServerMsg` what the server sends.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace core::net {

// The host's answer to a connection request.
enum class ConsentDecision { Accept, Deny, AutoByPassword };

// Why a request was refused or a session ended.
enum class DenyReason { Denied, ConsentTimeout, WrongPassword, Locked, Busy, UserEnded };

// The code of a server error.
enum class ServerErrorCode {
    BadVersion,
    AuthFailed,
    NotRegistered,
    RateLimited,
    TargetOffline,
    TargetBusy,
    UnknownSession,
    TooLarge,
    BadMessage,
    Timeout,
    Replaced,
    Forbidden,
    Internal,
};

// Wire values ("auto_by_password", "consent_timeout", "rate_limited", ...).
std::string_view wire_value(ConsentDecision v);
std::string_view wire_value(DenyReason v);
std::string_view wire_value(ServerErrorCode v);
// Display name of a server error code ("RateLimited"), as error texts and notices show it.
std::string_view display_name(ServerErrorCode v);

// Wire value -> enumeration; nullopt for an unlisted value.
std::optional<ConsentDecision> consent_decision_from_wire(std::string_view s);
std::optional<DenyReason> deny_reason_from_wire(std::string_view s);
std::optional<ServerErrorCode> server_error_code_from_wire(std::string_view s);

// ICE servers handed out by the signalling server.
struct IceCreds {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;
    std::uint64_t ttl = 0;
    friend bool operator==(const IceCreds&, const IceCreds&) = default;
};

// Messages from the server, in variant order.
namespace server {
struct Challenge {
    std::uint32_t version = 0;
    std::string nonce;
    friend bool operator==(const Challenge&, const Challenge&) = default;
};
struct Registered {
    std::string device_id;
    std::optional<IceCreds> ice;
    friend bool operator==(const Registered&, const Registered&) = default;
};
struct IceServers {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;
    std::uint64_t ttl = 0;
    friend bool operator==(const IceServers&, const IceServers&) = default;
};
struct Presence {
    std::string device_id;
    bool online = false;
    friend bool operator==(const Presence&, const Presence&) = default;
};
struct ClaimCode {
    std::string code;
    std::uint64_t expires_in = 0;
    friend bool operator==(const ClaimCode&, const ClaimCode&) = default;
};
struct SessionCreated {
    std::string session_id;
    friend bool operator==(const SessionCreated&, const SessionCreated&) = default;
};
struct IncomingRequest {
    std::string session_id;
    std::string viewer_id;
    std::string viewer_pubkey;
    std::string pake_msg;
    friend bool operator==(const IncomingRequest&, const IncomingRequest&) = default;
};
struct ConnectAccepted {
    std::string session_id;
    std::string host_pubkey;
    core::net::ConsentDecision decision = core::net::ConsentDecision::Accept;
    std::string pake_msg;
    friend bool operator==(const ConnectAccepted&, const ConnectAccepted&) = default;
};
struct ConnectDenied {
    std::string session_id;
    std::optional<DenyReason> reason;
    friend bool operator==(const ConnectDenied&, const ConnectDenied&) = default;
};
struct PakeConfirm {
    std::string session_id;
    std::string mac;
    friend bool operator==(const PakeConfirm&, const PakeConfirm&) = default;
};
struct SdpOffer {
    std::string session_id;
    std::string sdp;
    std::string mac;
    friend bool operator==(const SdpOffer&, const SdpOffer&) = default;
};
struct SdpAnswer {
    std::string session_id;
    std::string sdp;
    std::string mac;
    friend bool operator==(const SdpAnswer&, const SdpAnswer&) = default;
};
struct IceCandidate {
    std::string session_id;
    std::string candidate;
    friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};
struct RelayData {
    std::string session_id;
    std::uint64_t seq = 0;
    std::string data;
    friend bool operator==(const RelayData&, const RelayData&) = default;
};
struct Bye {
    std::string session_id;
    std::optional<DenyReason> reason;
    friend bool operator==(const Bye&, const Bye&) = default;
};
struct Error {
    ServerErrorCode code = ServerErrorCode::Internal;
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
};
struct SupportQueued {
    std::string request_id;
    std::string team_name;
    friend bool operator==(const SupportQueued&, const SupportQueued&) = default;
};
struct SupportClaimed {
    std::string request_id;
    std::string by;
    std::string ticket;
    friend bool operator==(const SupportClaimed&, const SupportClaimed&) = default;
};
}  // namespace server

using ServerMsg = std::variant<server::Challenge, server::Registered, server::IceServers, server::Presence,
                               server::ClaimCode, server::SessionCreated, server::IncomingRequest,
                               server::ConnectAccepted, server::ConnectDenied, server::PakeConfirm,
                               server::SdpOffer, server::SdpAnswer, server::IceCandidate, server::RelayData,
                               server::Bye, server::Error, server::SupportQueued, server::SupportClaimed>;

// Messages from a client, in variant order.
namespace client {
struct Register {
    std::uint32_t version = 1;
    std::string device_pubkey;
    std::string sig;
    friend bool operator==(const Register&, const Register&) = default;
};
struct QueryPresence {
    std::string device_id;
    friend bool operator==(const QueryPresence&, const QueryPresence&) = default;
};
struct CreateClaimCode {
    friend bool operator==(const CreateClaimCode&, const CreateClaimCode&) = default;
};
struct ConnectRequest {
    std::string target_id;
    std::string viewer_pubkey;
    std::string pake_msg;
    std::optional<std::string> token;        // left out when absent
    std::optional<std::string> entitlement;  // left out when absent
    friend bool operator==(const ConnectRequest&, const ConnectRequest&) = default;
};
struct ConsentDecision {
    std::string session_id;
    core::net::ConsentDecision decision = core::net::ConsentDecision::Deny;
    std::optional<std::string> pake_msg;  // written as null when absent
    std::optional<DenyReason> reason;     // written as null when absent
    friend bool operator==(const ConsentDecision&, const ConsentDecision&) = default;
};
struct PakeConfirm {
    std::string session_id;
    std::string mac;
    friend bool operator==(const PakeConfirm&, const PakeConfirm&) = default;
};
struct SdpOffer {
    std::string session_id;
    std::string sdp;
    std::string mac;
    friend bool operator==(const SdpOffer&, const SdpOffer&) = default;
};
struct SdpAnswer {
    std::string session_id;
    std::string sdp;
    std::string mac;
    friend bool operator==(const SdpAnswer&, const SdpAnswer&) = default;
};
struct IceCandidate {
    std::string session_id;
    std::string candidate;
    friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};
struct RelayData {
    std::string session_id;
    std::uint64_t seq = 0;
    std::string data;
    friend bool operator==(const RelayData&, const RelayData&) = default;
};
struct Bye {
    std::string session_id;
    std::optional<DenyReason> reason;  // written as null when absent
    friend bool operator==(const Bye&, const Bye&) = default;
};
struct SupportRequest {
    std::string team_id;
    std::string name;
    std::string note;
    friend bool operator==(const SupportRequest&, const SupportRequest&) = default;
};
struct SupportCancel {
    friend bool operator==(const SupportCancel&, const SupportCancel&) = default;
};
}  // namespace client

using ClientMsg = std::variant<client::Register, client::QueryPresence, client::CreateClaimCode,
                               client::ConnectRequest, client::ConsentDecision, client::PakeConfirm,
                               client::SdpOffer, client::SdpAnswer, client::IceCandidate, client::RelayData,
                               client::Bye, client::SupportRequest, client::SupportCancel>;

// The 18 "t" tags of ServerMsg and the 13 of ClientMsg, in variant order.
extern const std::vector<std::string_view> kServerMsgTags;
extern const std::vector<std::string_view> kClientMsgTags;
// "t" tag of a message.
std::string_view tag_of(const ServerMsg& m);
std::string_view tag_of(const ClientMsg& m);

// Nesting limit of a signalling message (levels, the message object being level 1).
inline constexpr std::size_t kSignalMaxDepth = 128;

// Compact JSON text of a client message: "t" first, fields in their fixed order. Never fails.
std::string encode_client_msg(const ClientMsg& msg);

// Strict reading of one received text frame. On failure the error's message names the first
// problem: "missing field `k`", "duplicate field `k`", "unknown variant `x`, expected ...",
// "invalid type: ..., expected ...", "trailing characters at line l column c".
base::Result<ServerMsg> decode_server_msg(std::string_view text);

}  // namespace core::net
