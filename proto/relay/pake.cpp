/*
 * Runs both sides of a SPAKE2 exchange. The start functions turn the password into a scalar w and
 * blind the own point with it; finish_pake removes the peer's blinding, computes the shared point
 * and hashes it with the identities, both points and w into the session key. The viewer acts as
 * side A and the host as side B, and each must use the other's blinding point when unblinding. A
 * handshake can be finished once, which used_ enforces across moves and failures.
 */
#include "proto/relay/pake.hpp"

#include <algorithm>

#include <sodium.h>

#include "proto/relay/constants.hpp"
#include "proto/relay/sodium.hpp"

namespace proto::relay {
namespace {

using Point = std::array<std::uint8_t, 32>;
using Scalar = std::array<std::uint8_t, 32>;

// The 64-byte hash is reduced modulo the group order; starting from so wide a value keeps the
// result close to uniform. The password is hashed byte for byte, so a different case or a trailing
// blank gives another scalar.
Scalar password_scalar(std::string_view password) {
    std::array<std::uint8_t, crypto_hash_sha512_BYTES> h{};
    crypto_hash_sha512(h.data(), reinterpret_cast<const unsigned char*>(password.data()), password.size());
    Scalar w{};
    crypto_core_ed25519_scalar_reduce(w.data(), h.data());
    sodium_memzero(h.data(), h.size());
    return w;
}

std::uint8_t side_byte(PeerRole side) { return side == PeerRole::Viewer ? kSideA : kSideB; }

// The blinding point of `side`: M for A, N for B.
const Point& blind_point(PeerRole side) { return side == PeerRole::Viewer ? kSpakeM : kSpakeN; }

// scalar·G + w·P. The w·P term is the identity when w is 0 mod the group order.
bool blinded_point(Point& out, const Scalar& scalar, const Scalar& w, const Point& p) {
    Point xg{};
    // The noclamp variants keep the scalar as it is. Clamping would alter its bits, and the w·P
    // term would then no longer cancel on the peer's side.
    if (crypto_scalarmult_ed25519_base_noclamp(xg.data(), scalar.data()) != 0) return false;
    Point wp{};
    // libsodium also reports failure when the product is the identity. With w equal to zero that
    // is the expected result, and adding the identity leaves xg; with another w it is a real
    // error.
    if (crypto_scalarmult_ed25519_noclamp(wp.data(), w.data(), p.data()) != 0) {
        if (!sodium_is_zero(w.data(), w.size())) return false;
        out = xg;
        return true;
    }
    return crypto_core_ed25519_add(out.data(), xg.data(), wp.data()) == 0;
}

// Hashes an 8-byte little-endian length and then the part, so a nine-character ID starts with 09
// and seven zero bytes. The transcripts in mac.cpp use four big-endian bytes, so the two encodings
// are not interchangeable.
void absorb(crypto_hash_sha256_state& st, std::span<const std::uint8_t> part) {
    std::array<std::uint8_t, 8> len{};
    std::uint64_t n = part.size();
    for (auto& b : len) {
        b = static_cast<std::uint8_t>(n & 0xFF);
        n >>= 8;
    }
    crypto_hash_sha256_update(&st, len.data(), len.size());
    crypto_hash_sha256_update(&st, part.data(), part.size());
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

PakeHandshake::PakeHandshake(PakeHandshake&& other) noexcept
    : side_(other.side_), scalar_(other.scalar_), w_(other.w_), message_(other.message_),
      identity_a_(std::move(other.identity_a_)), identity_b_(std::move(other.identity_b_)), used_(other.used_) {
    // Moving a std::array copies it, so the source would keep its secrets without this wipe.
    // Marking it used makes a later finish_pake on it fail.
    sodium_memzero(other.scalar_.data(), other.scalar_.size());
    sodium_memzero(other.w_.data(), other.w_.size());
    other.used_ = true;
}

PakeHandshake& PakeHandshake::operator=(PakeHandshake&& other) noexcept {
    // Without this check a self-move would wipe the handshake's own scalars.
    if (this != &other) {
        side_ = other.side_;
        scalar_ = other.scalar_;
        w_ = other.w_;
        message_ = other.message_;
        identity_a_ = std::move(other.identity_a_);
        identity_b_ = std::move(other.identity_b_);
        used_ = other.used_;
        sodium_memzero(other.scalar_.data(), other.scalar_.size());
        sodium_memzero(other.w_.data(), other.w_.size());
        other.used_ = true;
    }
    return *this;
}

PakeHandshake::~PakeHandshake() {
    sodium_memzero(scalar_.data(), scalar_.size());
    sodium_memzero(w_.data(), w_.size());
}

PakeHandshake start_pake_with_scalar(PeerRole side, std::string_view password, std::string_view identity_a,
                                     std::string_view identity_b, std::span<const std::uint8_t, 32> scalar) {
    ensure_sodium();
    PakeHandshake hs;
    hs.side_ = side;
    hs.identity_a_ = std::string(identity_a);
    hs.identity_b_ = std::string(identity_b);
    // The reduction takes 64 little-endian bytes, so the scalar fills the low half and zeros the
    // rest. A value below the group order stays unchanged; the order itself becomes 0, which makes
    // the handshake unusable.
    std::array<std::uint8_t, 64> wide{};
    std::copy(scalar.begin(), scalar.end(), wide.begin());
    crypto_core_ed25519_scalar_reduce(hs.scalar_.data(), wide.data());
    hs.w_ = password_scalar(password);
    Point own{};
    // Only a zero scalar or a point that cancels out fails here; a random scalar never hits either.
    if (!blinded_point(own, hs.scalar_, hs.w_, blind_point(side))) hs.used_ = true;
    hs.message_[0] = side_byte(side);
    std::copy(own.begin(), own.end(), hs.message_.begin() + 1);
    return hs;
}

PakeHandshake start_pake(PeerRole side, std::string_view password, std::string_view identity_a,
                         std::string_view identity_b) {
    // Needed before the random draw below; the call inside start_pake_with_scalar would come too
    // late for it.
    ensure_sodium();
    Scalar x{};
    crypto_core_ed25519_scalar_random(x.data());
    auto hs = start_pake_with_scalar(side, password, identity_a, identity_b, x);
    sodium_memzero(x.data(), x.size());
    return hs;
}

base::Result<SessionKey> finish_pake(PakeHandshake&& handshake, std::span<const std::uint8_t> peer_message) {
    // Taking the state over first means that every return, errors included, leaves the caller's
    // handshake spent and lets the destructor of hs wipe the scalars. A retry needs a new
    // start_pake.
    PakeHandshake hs = std::move(handshake);
    if (hs.used_) return base::fail("SPAKE2 handshake is not usable");
    hs.used_ = true;
    if (peer_message.size() != 33) return base::fail("SPAKE2 message has {} bytes, not 33", peer_message.size());
    const PeerRole peer = peer_of(hs.side_);
    // A peer that echoes our own message back is stopped here, since it carries our side byte.
    if (peer_message[0] != side_byte(peer)) return base::fail("SPAKE2 message carries the wrong side byte");
    Point peer_point{};
    std::copy(peer_message.begin() + 1, peer_message.end(), peer_point.begin());
    if (crypto_core_ed25519_is_valid_point(peer_point.data()) != 1) return base::fail("SPAKE2 point is invalid");

    // K = own scalar · (peer point − w · peer's blinding point)
    Point w_blind{};
    Point unblinded{};
    Point k{};
    // For the viewer the peer point is y·G + w·N; taking away w·N and multiplying by x gives
    // x·y·G, and the host reaches the same point from x·G + w·M. With another password a remainder
    // stays in the point, so the keys differ without an error. A result that is the identity is
    // refused.
    if (crypto_scalarmult_ed25519_noclamp(w_blind.data(), hs.w_.data(), blind_point(peer).data()) != 0 ||
        crypto_core_ed25519_sub(unblinded.data(), peer_point.data(), w_blind.data()) != 0 ||
        crypto_scalarmult_ed25519_noclamp(k.data(), hs.scalar_.data(), unblinded.data()) != 0) {
        return base::fail("SPAKE2 shared point is invalid");
    }

    const auto own_point = std::span<const std::uint8_t>(hs.message_).subspan(1);
    // t is side A's point and s is side B's, whichever side runs this. Hashing "own, then peer"
    // would give the two sides different keys.
    const auto t = hs.side_ == PeerRole::Viewer ? own_point : std::span<const std::uint8_t>(peer_point);
    const auto s = hs.side_ == PeerRole::Host ? own_point : std::span<const std::uint8_t>(peer_point);
    crypto_hash_sha256_state st{};
    crypto_hash_sha256_init(&st);
    absorb(st, bytes_of(hs.identity_a_));
    absorb(st, bytes_of(hs.identity_b_));
    absorb(st, t);
    absorb(st, s);
    absorb(st, k);
    absorb(st, hs.w_);
    SessionKey key{};
    crypto_hash_sha256_final(&st, key.data());
    sodium_memzero(k.data(), k.size());
    sodium_memzero(&st, sizeof st);
    return key;
}

}  // namespace proto::relay
