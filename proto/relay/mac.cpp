/*
 * Computes and checks HMAC-SHA256 codes over labelled transcripts. transcript_mac builds the
 * state; one path finalises it and gives base64 text, or raw bytes for relay_key, and the other
 * decodes the received text and compares it in mac_matches. Making and verifying share
 * confirm_transcript and sdp_transcript, so a change to the item order there reaches both. Both
 * peers must hash the same bytes in the same order, or verification fails.
 */
#include "proto/relay/mac.hpp"

#include <vector>

#include "proto/relay/constants.hpp"
#include "proto/relay/device_key.hpp"
#include "proto/relay/sodium.hpp"

namespace proto::relay {
namespace {

void update(crypto_auth_hmacsha256_state& st, std::string_view s) {
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::string_view role_word(PeerRole role) { return role == PeerRole::Host ? kHostRoleWord : kViewerRoleWord; }

TranscriptMac confirm_transcript(const SessionKey& key, PeerRole role, const ConfirmItems& items) {
    return transcript_mac(key, kConfirmLabel, role,
                          {items.session_id, items.viewer_id, items.host_id, items.viewer_pubkey, items.host_pubkey});
}

TranscriptMac sdp_transcript(const SessionKey& key, PeerRole role, std::string_view session_id, SdpKind kind,
                             std::string_view sdp) {
    return transcript_mac(key, kSdpLabel, role, {session_id, sdp_kind_word(kind), sdp});
}

// Text that is not strict unpadded base64 counts as a mismatch, not an error. The length of the
// decoded bytes is left to mac_matches.
bool verify_text(TranscriptMac state, std::string_view mac) {
    auto bytes = decode_b64(mac);
    if (!bytes) return false;
    return mac_matches(std::move(state), *bytes);
}

}  // namespace

// The state is derived from the key, so it is wiped like a key. Each copy wipes its own bytes.
TranscriptMac::~TranscriptMac() { sodium_memzero(&state_, sizeof state_); }

// Callable on an rvalue only, because the final call uses up the state; a named state has to be
// moved, as mac_matches does.
MacBytes TranscriptMac::finalize() && {
    MacBytes out{};
    crypto_auth_hmacsha256_final(&state_, out.data());
    return out;
}

TranscriptMac transcript_mac(std::span<const std::uint8_t> key, std::string_view label, PeerRole role,
                             std::span<const std::string_view> items) {
    ensure_sodium();
    TranscriptMac mac;
    crypto_auth_hmacsha256_init(&mac.state_, key.data(), key.size());
    update(mac.state_, kTranscriptPrefix);
    update(mac.state_, label);
    update(mac.state_, kSeparator);
    update(mac.state_, role_word(role));
    // The length before each item fixes its borders: {"ab", "c"} and {"a", "bc"} hash differently
    // although their joined bytes are equal. An empty item still adds four zero bytes.
    for (const auto item : items) {
        // Items longer than 4 GiB cannot occur (they are protocol texts); the count is cut to 32 bits.
        const auto n = static_cast<std::uint32_t>(item.size());
        // Big-endian by shifts, so the host's byte order does not matter: 258 bytes give 00 00 01
        // 02.
        const std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        crypto_auth_hmacsha256_update(&mac.state_, len, sizeof len);
        update(mac.state_, item);
    }
    return mac;
}

std::array<std::uint8_t, 32> relay_key(const SessionKey& key, PeerRole role) {
    // With no items the transcript ends at the role word, which is what ties the key to one
    // sending direction.
    return transcript_mac(key, kRelayKeyLabel, role, std::span<const std::string_view>{}).finalize();
}

std::string confirm_mac(const SessionKey& key, PeerRole role, const ConfirmItems& items) {
    return encode_key_b64(confirm_transcript(key, role, items).finalize());
}

bool verify_confirm_mac(const SessionKey& key, PeerRole role, const ConfirmItems& items, std::string_view mac) {
    return verify_text(confirm_transcript(key, role, items), mac);
}

std::string_view sdp_kind_word(SdpKind kind) { return kind == SdpKind::Offer ? "offer" : "answer"; }

std::string sdp_mac(const SessionKey& key, PeerRole role, std::string_view session_id, SdpKind kind,
                    std::string_view sdp) {
    return encode_key_b64(sdp_transcript(key, role, session_id, kind, sdp).finalize());
}

bool verify_sdp_mac(const SessionKey& key, PeerRole role, std::string_view session_id, SdpKind kind,
                    std::string_view sdp, std::string_view mac) {
    return verify_text(sdp_transcript(key, role, session_id, kind, sdp), mac);
}

bool mac_matches(TranscriptMac state, std::span<const std::uint8_t> mac) {
    // sodium_memcmp reads 32 bytes from both sides, so a shorter input must be turned away first.
    if (mac.size() != 32) return false;
    const MacBytes expected = std::move(state).finalize();
    return sodium_memcmp(expected.data(), mac.data(), expected.size()) == 0;
}

bool has_sha256_fingerprint(std::string_view sdp) { return sdp.find(kSha256FingerprintAttr) != std::string_view::npos; }

}  // namespace proto::relay
