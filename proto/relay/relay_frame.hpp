#pragma once
// Sealed relay frames: ChaCha20-Poly1305 per direction, sequence-numbered, no replays.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "proto/relay/pake.hpp"
#include "proto/relay/role.hpp"

namespace proto::relay {

enum class RelayFrameKind : std::uint8_t { Hello = 0, Text = 1, VideoPart = 2, VideoLast = 3 };

// One direction of the relay. Sealing: next_seq is the next frame's number. Opening: the lowest
// number still accepted. Owned by one session task; never shared.
struct RelayCipher {
    base::Bytes context;                // UTF-8 bytes of the session_id
    std::array<std::uint8_t, 32> key{}; // relay_key of the sending role
    std::uint64_t next_seq = 0;
};

// An opened frame. `gap`: how many sequence numbers were skipped before it.
struct RelayFrame {
    base::Bytes payload;
    std::uint64_t gap = 0;
    RelayFrameKind kind = RelayFrameKind::Hello;
};

// What seal_relay_frame gives: the seq and data fields of relay_data.
struct SealedRelayFrame {
    std::uint64_t seq = 0;
    std::string data;
};

// `role` is the sender of the frames this cipher handles (own role to seal, peer's to open).
RelayCipher new_relay_cipher(const SessionKey& key, PeerRole role, std::string_view session_id);

// context ‖ seq as 8 bytes big-endian.
base::Bytes relay_aad(std::span<const std::uint8_t> context, std::uint64_t seq);

SealedRelayFrame seal_relay_frame(RelayCipher& cipher, RelayFrameKind kind, std::span<const std::uint8_t> payload);
SealedRelayFrame seal_relay_frame(RelayCipher& cipher, RelayFrameKind kind, std::string_view payload);

// No frame for an old seq, seq 2^64-1, bad base64, a wrong tag, an empty plaintext or a kind above 3;
// the cipher is then left unchanged.
std::optional<RelayFrame> open_relay_frame(RelayCipher& cipher, std::uint64_t seq, std::string_view data);

}  // namespace proto::relay
