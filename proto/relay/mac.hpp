#pragma once
// Transcript MACs keyed with the SessionKey: key confirmation, SDP binding and relay keys.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <sodium.h>

#include "proto/relay/pake.hpp"
#include "proto/relay/role.hpp"

namespace proto::relay {

using MacBytes = std::array<std::uint8_t, 32>;

// An HMAC-SHA256 state that has absorbed a transcript but is not finalised yet.
class TranscriptMac {
public:
    TranscriptMac(const TranscriptMac&) = default;
    TranscriptMac& operator=(const TranscriptMac&) = default;
    ~TranscriptMac();
    MacBytes finalize() &&;

private:
    TranscriptMac() = default;
    friend TranscriptMac transcript_mac(std::span<const std::uint8_t>, std::string_view, PeerRole,
                                        std::span<const std::string_view>);
    crypto_auth_hmacsha256_state state_{};
};

// prefix ‖ label ‖ separator ‖ role word ‖ for each item: u32 big-endian length ‖ bytes.
TranscriptMac transcript_mac(std::span<const std::uint8_t> key, std::string_view label, PeerRole role,
                             std::span<const std::string_view> items);
inline TranscriptMac transcript_mac(std::span<const std::uint8_t> key, std::string_view label, PeerRole role,
                                    std::initializer_list<std::string_view> items) {
    return transcript_mac(key, label, role, std::span<const std::string_view>(items.begin(), items.size()));
}

// The ChaCha20-Poly1305 key of the relay frames that `role` sends.
std::array<std::uint8_t, 32> relay_key(const SessionKey& key, PeerRole role);

// The five key-confirmation items, all texts exactly as sent or received.
struct ConfirmItems {
    std::string_view session_id;
    std::string_view viewer_id;
    std::string_view host_id;
    std::string_view viewer_pubkey;  // base64 text as in connect_request
    std::string_view host_pubkey;    // base64 text as in ConnectAccepted
};

// `role` is the sender's: compute with the own role, verify with the peer's.
std::string confirm_mac(const SessionKey& key, PeerRole role, const ConfirmItems& items);
bool verify_confirm_mac(const SessionKey& key, PeerRole role, const ConfirmItems& items, std::string_view mac);

enum class SdpKind { Offer, Answer };
// "offer" / "answer".
std::string_view sdp_kind_word(SdpKind kind);

std::string sdp_mac(const SessionKey& key, PeerRole role, std::string_view session_id, SdpKind kind,
                    std::string_view sdp);
bool verify_sdp_mac(const SessionKey& key, PeerRole role, std::string_view session_id, SdpKind kind,
                    std::string_view sdp, std::string_view mac);

// Finalises `state` and compares with `mac` in constant time; false unless `mac` is 32 equal bytes.
bool mac_matches(TranscriptMac state, std::span<const std::uint8_t> mac);

// True when the SDP holds "a=fingerprint:sha-256 " anywhere (exact, case-sensitive).
bool has_sha256_fingerprint(std::string_view sdp);

}  // namespace proto::relay
