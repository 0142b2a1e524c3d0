#pragma once
// SPAKE2 over edwards25519: turns the access password into the session's 32-byte SessionKey.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "proto/relay/role.hpp"

namespace proto::relay {

using SessionKey = std::array<std::uint8_t, 32>;
using PakeMessage = std::array<std::uint8_t, 33>;  // side byte, then the compressed point

// The pending state of one handshake and the own message to send. Used once; wiped on destruction.
class PakeHandshake {
public:
    PakeHandshake(PakeHandshake&& other) noexcept;
    PakeHandshake& operator=(PakeHandshake&& other) noexcept;
    PakeHandshake(const PakeHandshake&) = delete;
    PakeHandshake& operator=(const PakeHandshake&) = delete;
    ~PakeHandshake();

    PeerRole side() const { return side_; }
    const PakeMessage& message() const { return message_; }

private:
    PakeHandshake() = default;
    friend PakeHandshake start_pake_with_scalar(PeerRole, std::string_view, std::string_view, std::string_view,
                                                std::span<const std::uint8_t, 32>);
    friend base::Result<SessionKey> finish_pake(PakeHandshake&&, std::span<const std::uint8_t>);

    PeerRole side_ = PeerRole::Viewer;
    std::array<std::uint8_t, 32> scalar_{};    // x (side A) or y (side B)
    std::array<std::uint8_t, 32> w_{};         // password scalar
    PakeMessage message_{};
    std::string identity_a_;
    std::string identity_b_;
    bool used_ = false;
};

// identity_a = the viewer's device ID, identity_b = the host's, on both sides.
PakeHandshake start_pake(PeerRole side, std::string_view password, std::string_view identity_a,
                         std::string_view identity_b);

// Deterministic start for golden vectors: `scalar` (reduced mod the group order) replaces the random one.
PakeHandshake start_pake_with_scalar(PeerRole side, std::string_view password, std::string_view identity_a,
                                     std::string_view identity_b, std::span<const std::uint8_t, 32> scalar);

// Fails on a message that is not 33 bytes, carries our own side byte, or holds an invalid point.
// A wrong password does not fail here; the keys just differ.
base::Result<SessionKey> finish_pake(PakeHandshake&& handshake, std::span<const std::uint8_t> peer_message);

}  // namespace proto::relay
