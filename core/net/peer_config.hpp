#pragma once
// What a peer connection is configured with, taken from the environment and the signalling
// server's ICE credentials, and the conversion of W3C ICE server entries into the media stack's
// URL form. Pure functions; no media stack headers.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace core::net {

inline constexpr std::uint16_t kDefaultIceMaxRequests = 7;
inline constexpr std::chrono::milliseconds kIceCheckInterval{200};
inline constexpr std::string_view kDefaultBindIp = "0.0.0.0";
inline constexpr std::chrono::milliseconds kPeerSilenceDisconnected{4000};
inline constexpr std::chrono::milliseconds kPeerSilenceFailed{10000};
inline constexpr std::string_view kRelayWithoutTurnError =
    "Relay-only ICE transport policy configured, but no TURN/TURNS servers are available";

// One ICE server in the W3C form: URLs such as "stun:host:3478" or "turn:host:3478?transport=udp",
// with one user name and credential for all of them.
struct IceServer {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;
    friend bool operator==(const IceServer&, const IceServer&) = default;
};

// Everything build_peer_connection reads from outside, resolved.
struct PeerSettings {
    std::string bind_address;  // "{BIND_IP}:0"
    std::uint16_t ice_max_requests = kDefaultIceMaxRequests;
    std::chrono::milliseconds ice_check_interval = kIceCheckInterval;
    std::vector<IceServer> ice_servers;  // at most one entry
    bool relay_only = false;
    // How long the peer may stay silent before the connection reports disconnected (4) and then
    // failed (5). Not read from the environment; tests shorten them.
    std::chrono::milliseconds silence_disconnected = kPeerSilenceDisconnected;
    std::chrono::milliseconds silence_failed = kPeerSilenceFailed;
    friend bool operator==(const PeerSettings&, const PeerSettings&) = default;
};

// ICE_MAX_REQ: an unsigned 16-bit decimal with at most one leading "+"; anything else (unset,
// empty, a sign alone, "-1", letters, above 65535) gives 7. "0" gives 0.
std::uint16_t parse_ice_max_req(std::optional<std::string_view> value);

// ICE_URLS split at every ","; empty pieces are dropped, the others kept exactly (blanks included).
std::vector<std::string> split_ice_urls(std::string_view value);

// Reads BIND_IP, ICE_URLS, ICE_USER, ICE_CRED, FORCE_RELAY and ICE_MAX_REQ anew (a value that is
// not valid UTF-8 counts as unset) and, when ICE_URLS yields no URL, copies `ice_creds_slot`.
PeerSettings peer_settings_from_env();

// Splits "{ip}:{port}" at its last ":" (so "::1:0" gives "::1").
struct BindAddress {
    std::string ip;
    std::uint16_t port = 0;
};
base::Result<BindAddress> parse_bind_address(std::string_view text);

// Whether a UDP socket can be bound to `ip` (a literal IPv4 or IPv6 address, port 0); fails with
// "invalid bind address ..." for anything else, or with the system's reason.
base::Status check_udp_bind(const std::string& ip);

// The ICE servers in the media stack's form: one STUN server "stun://host:port" and TURN servers
// "turn://user:cred@host:port?transport=udp" / "turns://..." with percent-encoded user and
// credential.
struct StackIceServers {
    std::optional<std::string> stun;  // the stack takes one; later STUN URLs are dropped
    std::vector<std::string> turn;
    friend bool operator==(const StackIceServers&, const StackIceServers&) = default;
};

// Converts one W3C URL. Fails on an unknown scheme, a missing host, a bad port or transport, and a
// TURN URL without user name or credential.
struct StackIceUrl {
    bool is_turn = false;
    std::string url;
};
base::Result<StackIceUrl> to_stack_ice_url(std::string_view w3c_url, std::string_view username,
                                           std::string_view credential);

// Converts every server; with `relay_only` and no TURN/TURNS URL fails with kRelayWithoutTurnError.
base::Result<StackIceServers> to_stack_ice_servers(const std::vector<IceServer>& servers, bool relay_only);

// RFC 3986 percent-encoding of everything but the unreserved characters.
std::string percent_encode(std::string_view text);

// libnice's retransmission count for a limit on binding requests per pair: it always sends the
// first request, so N requests are N - 1 retransmissions (0 stays 0, the nearest it can do).
unsigned stun_max_retransmissions(std::uint16_t max_requests);

}  // namespace core::net
