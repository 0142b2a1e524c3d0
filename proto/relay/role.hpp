#pragma once
// The side of a party in one session.
#include <cstdint>

namespace proto::relay {

// Viewer is SPAKE2 side A, Host side B. The role of a MAC or relay key is always the sender's.
enum class PeerRole : std::uint8_t { Viewer = 0, Host = 1 };

constexpr PeerRole peer_of(PeerRole r) { return r == PeerRole::Viewer ? PeerRole::Host : PeerRole::Viewer; }

}  // namespace proto::relay
