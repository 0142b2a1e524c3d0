/*
 * Runs the password handshake of proto::relay from both sides and checks what the sides end up
 * with. A handshake is started for a role with a password, the viewer ID and the host ID. Its
 * message is then copied out, and the handshake is moved into finish_pake together with the other
 * side's message, giving a key or a failure. The copy has to come before the move, because
 * finishing uses the handshake up. Random starts cover the behaviour, while starts with the fixed
 * scalars kX and kY make the result repeatable, so it can be compared with a recomputation and
 * with stored bytes.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "proto/relay/constants.hpp"
#include "proto/relay/pake.hpp"
#include "proto/relay/sodium.hpp"
#include "reference.hpp"

namespace {

using proto::relay::finish_pake;
using proto::relay::PeerRole;
using proto::relay::start_pake;
using proto::relay::start_pake_with_scalar;
using reftest::Bytes;
using reftest::from_hex;
using reftest::to_hex;

constexpr const char* kViewerId = "123456789";
constexpr const char* kHostId = "987654321";
constexpr const char* kPassword = "Kx7mPq2Rzt";
// Scalars are little-endian, so the last byte is the top one: 0x08 here and 0x03 in kY keep both
// below 2^252, under the group order, and neither needs reducing first.
const Bytes kX = from_hex("1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a7908");
const Bytes kY = from_hex("0b1a29384756657483920b1a29384756657483920b1a2938475665748392a103");

// The span borrows b, which must outlive it and hold at least 32 bytes; the length is not checked
// here.
std::span<const std::uint8_t, 32> s32(const Bytes& b) { return std::span<const std::uint8_t, 32>(b.data(), 32); }

// Takes a copy that stays valid after the handshake owning the message has been moved away.
Bytes msg_bytes(const proto::relay::PakeMessage& m) { return Bytes(m.begin(), m.end()); }

TEST(Pake, BlindingPointsAreValidGroupElements) {
    proto::relay::ensure_sodium();
    // libsodium answers 1 only for a canonical encoding of a point in the main subgroup that is
    // not of small order.
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(proto::relay::kSpakeM.data()), 1);
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(proto::relay::kSpakeN.data()), 1);
}

TEST(Pake, SamePasswordGivesEqualKeysDifferentPasswordDoesNot) {
    struct Case {
        const char* viewer_pw;
        const char* host_pw;
        bool equal;
    };
    // The second pair differs only in the case of its last letter. The others show that an empty
    // password and one with multi-byte characters work like any other.
    const Case cases[] = {{"abcdefghjk", "abcdefghjk", true}, {"abcdefghjk", "abcdefghjK", false},
                          {"", "", true},                     {"şifre-ğüı", "şifre-ğüı", true}};
    for (const auto& c : cases) {
        auto viewer = start_pake(PeerRole::Viewer, c.viewer_pw, kViewerId, kHostId);
        auto host = start_pake(PeerRole::Host, c.host_pw, kViewerId, kHostId);
        EXPECT_EQ(viewer.message()[0], 'A');
        EXPECT_EQ(host.message()[0], 'B');
        const auto vm = msg_bytes(viewer.message());
        const auto hm = msg_bytes(host.message());
        const auto vk = finish_pake(std::move(viewer), hm);
        const auto hk = finish_pake(std::move(host), vm);
        // Both sides finish even when the passwords differ: finish_pake does not report a wrong
        // password, which shows only as two unequal keys.
        ASSERT_TRUE(vk && hk) << c.viewer_pw;
        EXPECT_EQ(*vk == *hk, c.equal) << c.viewer_pw << " / " << c.host_pw;
    }
}

TEST(Pake, IdentitiesAreBoundIntoTheKey) {
    auto viewer = start_pake(PeerRole::Viewer, kPassword, kViewerId, kHostId);
    // Both roles normally pass the viewer ID first and the host ID second. With the order swapped
    // on one side the password still matches, so the unequal keys come from the IDs alone.
    auto host = start_pake(PeerRole::Host, kPassword, kHostId, kViewerId);  // swapped order
    const auto vm = msg_bytes(viewer.message());
    const auto hm = msg_bytes(host.message());
    EXPECT_NE(*finish_pake(std::move(viewer), hm), *finish_pake(std::move(host), vm));
}

TEST(Pake, FinishRefusesMalformedPeerMessages) {
    auto host = start_pake(PeerRole::Host, kPassword, kViewerId, kHostId);
    const auto good_b = msg_bytes(host.message());
    auto viewer_probe = start_pake(PeerRole::Viewer, kPassword, kViewerId, kHostId);
    const auto good_a = msg_bytes(viewer_probe.message());

    // A well-formed message is 33 bytes, one side byte and a 32-byte point, so this one and the
    // next miss the length by one in each direction.
    Bytes short_msg(good_b.begin(), good_b.end() - 1);  // 32 bytes
    Bytes long_msg = good_b;                            // 34 bytes
    long_msg.push_back(0);
    Bytes own_side = good_b;  // side A byte on a message to side A
    own_side[0] = 'A';
    // Without its sign bit this encodes y = 2^255 - 1, which is above the field prime 2^255 - 19
    // and so is no canonical point.
    Bytes bad_point(33, 0xFF);
    bad_point[0] = 'B';
    Bytes identity(33, 0);  // the neutral element, a small-order point
    identity[0] = 'B';
    // The neutral element has x = 0 and y = 1. In little-endian that is a 1 right after the side
    // byte, then zeros.
    identity[1] = 1;

    struct Case {
        const char* name;
        Bytes msg;
    };
    const Case cases[] = {{"32 bytes", short_msg}, {"34 bytes", long_msg}, {"own side byte", own_side},
                          {"not a point", bad_point}, {"identity", identity}, {"empty", {}}};
    for (const auto& c : cases) {
        // Each case needs a viewer of its own, since finish_pake consumes the handshake even when
        // it refuses the message.
        auto viewer = start_pake(PeerRole::Viewer, kPassword, kViewerId, kHostId);
        EXPECT_FALSE(finish_pake(std::move(viewer), c.msg)) << c.name;
    }
    // The host side refuses a "B" message just the same.
    auto host2 = start_pake(PeerRole::Host, kPassword, kViewerId, kHostId);
    EXPECT_FALSE(finish_pake(std::move(host2), good_b));
    auto viewer_ok = start_pake(PeerRole::Viewer, kPassword, kViewerId, kHostId);
    // The control: the unaltered message is accepted, so the refusals above come from what was
    // changed in it.
    EXPECT_TRUE(finish_pake(std::move(viewer_ok), good_b));
    (void)good_a;
}

TEST(Pake, AHandshakeIsUsedOnce) {
    auto viewer = start_pake(PeerRole::Viewer, kPassword, kViewerId, kHostId);
    auto host = start_pake(PeerRole::Host, kPassword, kViewerId, kHostId);
    const auto hm = msg_bytes(host.message());
    // Moving hands the right to finish over to the new object. That one finishes once, and both it
    // and the moved-from viewer refuse afterwards.
    auto moved = std::move(viewer);
    EXPECT_TRUE(finish_pake(std::move(moved), hm));
    EXPECT_FALSE(finish_pake(std::move(moved), hm));
    EXPECT_FALSE(finish_pake(std::move(viewer), hm));  // NOLINT(bugprone-use-after-move)
}

// Recomputes the construction from its definition: T − w·M = x·G, K = (x·y)·G, and the
// session key as SHA-256 over the length-prefixed transcript (OpenSSL for the hashes).
TEST(Pake, MatchesTheConstructionComputedByHand) {
    proto::relay::ensure_sodium();
    auto viewer = start_pake_with_scalar(PeerRole::Viewer, kPassword, kViewerId, kHostId, s32(kX));
    auto host = start_pake_with_scalar(PeerRole::Host, kPassword, kViewerId, kHostId, s32(kY));
    // Skips the side byte, leaving the bare 32-byte point T; S below is cut the same way.
    const Bytes t(viewer.message().begin() + 1, viewer.message().end());
    const Bytes s(host.message().begin() + 1, host.message().end());

    Bytes w(32);
    // The reduction takes the full 64-byte SHA-512 digest and brings it below the group order,
    // giving the 32-byte scalar w.
    crypto_core_ed25519_scalar_reduce(w.data(), reftest::sha512(reftest::bytes(kPassword)).data());
    Bytes xg(32), wm(32), t_minus(32);
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(xg.data(), kX.data()), 0);
    // The variant without clamping is needed: clamping would change bits of w, and w·M would no
    // longer cancel out of T.
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(wm.data(), w.data(), proto::relay::kSpakeM.data()), 0);
    ASSERT_EQ(crypto_core_ed25519_sub(t_minus.data(), t.data(), wm.data()), 0);
    EXPECT_EQ(t_minus, xg);

    // The test holds both secret scalars, so it can reach K through their product, without the
    // unblinding each side has to do.
    Bytes xy(32), k(32);
    crypto_core_ed25519_scalar_mul(xy.data(), kX.data(), kY.data());
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(k.data(), xy.data()), 0);

    using reftest::bytes;
    using reftest::le64;
    // Each of the six fields follows its length as 8 little-endian bytes, so bytes cannot shift
    // from one field to the next unnoticed. Here that makes 6 * 8 + 9 + 9 + 4 * 32 = 194 bytes.
    const Bytes tt = reftest::concat({le64(9), bytes(kViewerId), le64(9), bytes(kHostId), le64(32), t, le64(32), s,
                                      le64(32), k, le64(32), w});
    const Bytes expected = reftest::sha256(tt);

    const auto vm = msg_bytes(viewer.message());
    const auto hm = msg_bytes(host.message());
    const auto vk = finish_pake(std::move(viewer), hm);
    const auto hk = finish_pake(std::move(host), vm);
    ASSERT_TRUE(vk && hk);
    EXPECT_EQ(Bytes(vk->begin(), vk->end()), expected);
    EXPECT_EQ(Bytes(hk->begin(), hk->end()), expected);
}

// Fixed scalars, password and IDs: any change to the construction shows here. The values were
// cross-checked with a separate big-integer edwards25519 implementation outside libsodium.
TEST(Pake, GoldenVector) {
    auto viewer = start_pake_with_scalar(PeerRole::Viewer, kPassword, kViewerId, kHostId, s32(kX));
    auto host = start_pake_with_scalar(PeerRole::Host, kPassword, kViewerId, kHostId, s32(kY));
    const auto vm = msg_bytes(viewer.message());
    const auto hm = msg_bytes(host.message());
    // The leading 41 is the side byte 'A'; the host message below starts with 42, 'B'.
    EXPECT_EQ(to_hex(vm), "417bc45839171ca3a69316cbd098e89c0701bdc709ec68b8e2116bcbb0f9009f7a");
    EXPECT_EQ(to_hex(hm), "42a4c06ff7ad14ec218863c47acb4adf2dfe088fa7f5082476c3959b3306daeb1a");
    const auto key = finish_pake(std::move(viewer), hm);
    ASSERT_TRUE(key);
    // The relay frame tests start from this same key, so a deliberate change of this value has to
    // be carried over there.
    EXPECT_EQ(to_hex(Bytes(key->begin(), key->end())), "b5661860c7c8a7e347b09c1c2ae2729ff84fccab8ce6e53b10521e18e04ccb5d");
}

}  // namespace
