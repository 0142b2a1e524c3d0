/*
 * Seals and opens the numbered frames of one relay direction. Sealing takes the next number from
 * the cipher, encrypts a kind byte plus the payload and returns base64 text with the number;
 * opening rebuilds the nonce and the associated data from the received number and moves the cipher
 * on after all checks pass. Both ends must therefore agree on key, session ID and number, or the
 * tag does not match.
 */
#include "proto/relay/relay_frame.hpp"

#include <limits>

#include <sodium.h>

#include "proto/relay/device_key.hpp"
#include "proto/relay/mac.hpp"
#include "proto/relay/sodium.hpp"

namespace proto::relay {
namespace {

constexpr std::size_t kTagBytes = crypto_aead_chacha20poly1305_ietf_ABYTES;
// relay_nonce returns 12 bytes and the sealed layout relies on the tag size, so another value
// stops the build.
static_assert(kTagBytes == 16 && crypto_aead_chacha20poly1305_ietf_NPUBBYTES == 12);

void put_be64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(v & 0xFF);
        v >>= 8;
    }
}

// Four zero bytes, then the number. A nonce must not repeat under one key; both directions may
// count from 0 because relay_key depends on the sender's role.
std::array<std::uint8_t, 12> relay_nonce(std::uint64_t seq) {
    std::array<std::uint8_t, 12> n{};
    put_be64(n.data() + 4, seq);
    return n;
}

}  // namespace

RelayCipher new_relay_cipher(const SessionKey& key, PeerRole role, std::string_view session_id) {
    return RelayCipher{base::Bytes(session_id.begin(), session_id.end()), relay_key(key, role), 0};
}

base::Bytes relay_aad(std::span<const std::uint8_t> context, std::uint64_t seq) {
    // The number takes the last eight bytes, so contexts of different lengths cannot be confused
    // with it.
    base::Bytes aad(context.size() + 8);
    std::copy(context.begin(), context.end(), aad.begin());
    put_be64(aad.data() + context.size(), seq);
    return aad;
}

SealedRelayFrame seal_relay_frame(RelayCipher& cipher, RelayFrameKind kind, std::span<const std::uint8_t> payload) {
    ensure_sodium();
    const std::uint64_t seq = cipher.next_seq++;
    // The kind travels encrypted in front of the payload: 100 payload bytes give 1 + 100 + 16 =
    // 117 bytes before base64.
    base::Bytes sealed(1 + payload.size() + kTagBytes);
    sealed[0] = static_cast<std::uint8_t>(kind);
    std::copy(payload.begin(), payload.end(), sealed.begin() + 1);
    const auto nonce = relay_nonce(seq);
    const auto aad = relay_aad(cipher.context, seq);
    unsigned long long sealed_len = 0;
    // In-place encryption is supported by libsodium.
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &sealed_len, sealed.data(), 1 + payload.size(),
                                              aad.data(), aad.size(), nullptr, nonce.data(), cipher.key.data());
    return SealedRelayFrame{seq, base::b64_encode_unpadded(sealed)};
}

SealedRelayFrame seal_relay_frame(RelayCipher& cipher, RelayFrameKind kind, std::string_view payload) {
    return seal_relay_frame(cipher, kind,
                            std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

std::optional<RelayFrame> open_relay_frame(RelayCipher& cipher, std::uint64_t seq, std::string_view data) {
    // The highest number would leave next_seq nowhere to go: wrapping to 0 would reopen every old frame.
    if (seq < cipher.next_seq || seq == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    auto sealed = base::b64_decode_unpadded(data);
    // The size check also protects the subtraction below, which would wrap for fewer than 16
    // bytes.
    if (!sealed || sealed->size() < kTagBytes) return std::nullopt;
    ensure_sodium();
    const auto nonce = relay_nonce(seq);
    const auto aad = relay_aad(cipher.context, seq);
    base::Bytes plain(sealed->size() - kTagBytes);
    unsigned long long plain_len = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, sealed->data(), sealed->size(),
                                                  aad.data(), aad.size(), nonce.data(), cipher.key.data()) != 0) {
        return std::nullopt;
    }
    if (plain.empty() || plain[0] > static_cast<std::uint8_t>(RelayFrameKind::VideoLast)) return std::nullopt;
    RelayFrame frame;
    frame.kind = static_cast<RelayFrameKind>(plain[0]);
    // With next_seq 5, a frame numbered 8 has a gap of 3 and moves next_seq to 9; frames 5 to 7
    // are refused if they arrive later. This comes after the tag check, so a forged high number
    // cannot push the window forward.
    frame.gap = seq - cipher.next_seq;
    frame.payload.assign(plain.begin() + 1, plain.end());
    cipher.next_seq = seq + 1;
    return frame;
}

}  // namespace proto::relay
