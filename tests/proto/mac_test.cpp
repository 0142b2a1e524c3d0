/*
 * Checks the message authentication codes that tie a pairing to its session key, roles and
 * exchanged texts. Correct values are pinned in two ways: against a reference that lays out the
 * input bytes by hand, and against fixed results. The remaining tests take a good code and change
 * one thing at a time, such as the key, the role, the item order or the encoding, and expect a
 * refusal. They share one session key and one set of items, so their results can be compared with
 * each other. The last test covers the search for a fingerprint line in session descriptions.
 */
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "proto/relay/mac.hpp"
#include "reference.hpp"

namespace {

using proto::relay::ConfirmItems;
using proto::relay::PeerRole;
using proto::relay::SdpKind;
using proto::relay::SessionKey;
using reftest::be32;
using reftest::bytes;
using reftest::Bytes;
using reftest::concat;
using reftest::from_hex;
using reftest::to_hex;

// The session key of the SPAKE2 golden vector.
SessionKey golden_key() {
    // The copy below is bounded by this text and not by the key, so the 64 hex digits must match
    // the key's 32 bytes.
    const auto b = from_hex("b5661860c7c8a7e347b09c1c2ae2729ff84fccab8ce6e53b10521e18e04ccb5d");
    SessionKey k{};
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

// The fields are filled by position: session, viewer id, host id, viewer key, host key. The
// reference below lists them in the same order.
const ConfirmItems kItems{"sess-7f3a", "123456789", "987654321", "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw",
                          "11qYAYKxCrfVS/7TyWQHOg7hcvPaYiMlrwIaaPcHURo"};

// Puts the length before the bytes, so "ab", "c" and "a", "bc" give different input although their
// joined text is equal.
Bytes item(std::string_view s) { return concat({be32(static_cast<std::uint32_t>(s.size())), bytes(s)}); }

// The transcript input written out from its definition, hashed by OpenSSL.
Bytes reference_mac(const SessionKey& key, std::string_view label, std::string_view role_word,
                    std::initializer_list<std::string_view> items) {
    // A viewer's confirmation starts with "tavrune-v1:confirm|viewer", and the items follow with
    // no separator. Label and role carry no length of their own. With no items the code covers
    // just this opening.
    Bytes input = concat({bytes("tavrune-v1:"), bytes(label), bytes("|"), bytes(role_word)});
    for (auto i : items) input = concat({input, item(i)});
    return reftest::hmac_sha256(Bytes(key.begin(), key.end()), input);
}

std::string b64(const Bytes& b) { return base::b64_encode_unpadded(b); }

TEST(TranscriptMac, ConfirmMacMatchesTheHandBuiltLayout) {
    const auto key = golden_key();
    for (const auto& [role, word] : {std::pair{PeerRole::Viewer, "viewer"}, std::pair{PeerRole::Host, "host"}}) {
        const auto expected = reference_mac(key, "confirm", word,
                                            {kItems.session_id, kItems.viewer_id, kItems.host_id,
                                             kItems.viewer_pubkey, kItems.host_pubkey});
        EXPECT_EQ(proto::relay::confirm_mac(key, role, kItems), b64(expected)) << word;
    }
}

TEST(TranscriptMac, SdpMacAndRelayKeyMatchTheHandBuiltLayout) {
    const auto key = golden_key();
    // The doubled backslashes leave the two characters "\r" in the text, so the code covers the
    // JSON exactly as given and not its decoded content.
    const std::string sdp = "{\"type\":\"offer\",\"sdp\":\"v=0\\r\\na=fingerprint:sha-256 AB:CD\\r\\n\"}";
    EXPECT_EQ(proto::relay::sdp_mac(key, PeerRole::Viewer, "sess-7f3a", SdpKind::Offer, sdp),
              b64(reference_mac(key, "sdp", "viewer", {"sess-7f3a", "offer", sdp})));
    EXPECT_EQ(proto::relay::sdp_mac(key, PeerRole::Host, "sess-7f3a", SdpKind::Answer, sdp),
              b64(reference_mac(key, "sdp", "host", {"sess-7f3a", "answer", sdp})));
    for (const auto& [role, word] : {std::pair{PeerRole::Viewer, "viewer"}, std::pair{PeerRole::Host, "host"}}) {
        // A relay key is the same construction with an empty item list, used as raw bytes instead
        // of base64. The role in it gives each direction its own key.
        const auto rk = proto::relay::relay_key(key, role);
        EXPECT_EQ(Bytes(rk.begin(), rk.end()), reference_mac(key, "relay-key", word, {})) << word;
    }
}

// Fixed key and items: a change of any transcript constant shows here.
TEST(TranscriptMac, GoldenValues) {
    // The layout tests would still pass if the code and the hand-built reference were changed
    // alike; these fixed results would not.
    const auto key = golden_key();
    EXPECT_EQ(proto::relay::confirm_mac(key, PeerRole::Viewer, kItems), "RRXEu9wBxwrr/nA+No5uAg8xPNPv6NklF38BEACQoOU");
    EXPECT_EQ(proto::relay::confirm_mac(key, PeerRole::Host, kItems), "IsUd0iM5sR6YmOttsN+HfWxn37zq+HUMhCDITW2e5Tc");
    EXPECT_EQ(proto::relay::sdp_mac(key, PeerRole::Viewer, "sess-7f3a", SdpKind::Offer, "v=0"), "8kJRAUknqe8+9pIB43dYmCh6ouKPW6AgniIZF56ck+M");
    const auto rv = proto::relay::relay_key(key, PeerRole::Viewer);
    const auto rh = proto::relay::relay_key(key, PeerRole::Host);
    EXPECT_EQ(to_hex(Bytes(rv.begin(), rv.end())), "53af5347672f702fda7b7c63da2ef9a4eb78a36729eba31c354f37680f1ab42b");
    EXPECT_EQ(to_hex(Bytes(rh.begin(), rh.end())), "66c2b978fcb0e2044ab2436c1e49fa815378190cf15d5f223797689c9f88215b");
}

TEST(TranscriptMac, ConfirmationVerifiesOnlyWithTheSendersRole) {
    const auto key = golden_key();
    const auto mac = proto::relay::confirm_mac(key, PeerRole::Viewer, kItems);
    EXPECT_TRUE(proto::relay::verify_confirm_mac(key, PeerRole::Viewer, kItems, mac));
    // The role is part of the input, so a viewer's confirmation sent back to it does not pass as
    // the host's.
    EXPECT_FALSE(proto::relay::verify_confirm_mac(key, PeerRole::Host, kItems, mac));
    auto other_key = key;
    // Changes one bit in the last key byte, which shows that the key counts to its end.
    other_key[31] ^= 1;
    EXPECT_FALSE(proto::relay::verify_confirm_mac(other_key, PeerRole::Viewer, kItems, mac));
}

TEST(TranscriptMac, ConfirmationRefusesChangedOrReorderedItems) {
    const auto key = golden_key();
    const auto mac = proto::relay::confirm_mac(key, PeerRole::Viewer, kItems);
    // The same five items in another order, through the raw transcript.
    const auto reordered =
        std::move(proto::relay::transcript_mac(key, "confirm", PeerRole::Viewer,
                                               {kItems.session_id, kItems.host_id, kItems.viewer_id,
                                                kItems.viewer_pubkey, kItems.host_pubkey}))
            .finalize();
    EXPECT_NE(b64(Bytes(reordered.begin(), reordered.end())), mac);

    struct Case {
        const char* name;
        ConfirmItems items;
    };
    // In the boundary case "sess-7f3a1" and "23456789" join to the same text as the real session
    // and viewer id. Only the lengths differ, 10 and 8 instead of 9 and 9.
    const Case cases[] = {
        {"host id as viewer id", {kItems.session_id, kItems.host_id, kItems.host_id, kItems.viewer_pubkey, kItems.host_pubkey}},
        {"ids swapped", {kItems.session_id, kItems.host_id, kItems.viewer_id, kItems.viewer_pubkey, kItems.host_pubkey}},
        {"keys swapped", {kItems.session_id, kItems.viewer_id, kItems.host_id, kItems.host_pubkey, kItems.viewer_pubkey}},
        {"other session", {"sess-7f3b", kItems.viewer_id, kItems.host_id, kItems.viewer_pubkey, kItems.host_pubkey}},
        // Moving a byte across an item boundary must change the MAC (the length prefixes see to it).
        {"boundary moved", {"sess-7f3a1", "23456789", kItems.host_id, kItems.viewer_pubkey, kItems.host_pubkey}},
    };
    for (const auto& c : cases) EXPECT_FALSE(proto::relay::verify_confirm_mac(key, PeerRole::Viewer, c.items, mac)) << c.name;
}

TEST(TranscriptMac, MacTextMustBe43UnpaddedCharacters) {
    const auto key = golden_key();
    const auto mac = proto::relay::sdp_mac(key, PeerRole::Host, "s", SdpKind::Answer, "v=0");
    ASSERT_EQ(mac.size(), 43u);
    const auto raw = *base::b64_decode_unpadded(mac);
    // The first text decodes to the right bytes and is still refused, so the check covers the
    // spelling as well as the value. Dropping or adding a byte gives 42 or 44 characters.
    const std::string cases[] = {
        base::b64_encode_padded(raw),  // 44 characters ending in "=", right bytes
        mac.substr(0, 42),
        mac + "A",
        "",
        mac.substr(0, 40) + "!!!",
        base::b64_encode_unpadded(Bytes(raw.begin(), raw.end() - 1)),  // 31 bytes
        base::b64_encode_unpadded(concat({raw, Bytes{0}})),            // 33 bytes
    };
    EXPECT_TRUE(proto::relay::verify_sdp_mac(key, PeerRole::Host, "s", SdpKind::Answer, "v=0", mac));
    // The same text under the other kind fails, so an answer cannot be passed off as an offer.
    EXPECT_FALSE(proto::relay::verify_sdp_mac(key, PeerRole::Host, "s", SdpKind::Offer, "v=0", mac));
    for (const auto& text : cases)
        EXPECT_FALSE(proto::relay::verify_sdp_mac(key, PeerRole::Host, "s", SdpKind::Answer, "v=0", text)) << text;
}

TEST(TranscriptMac, MacMatchesComparesAllBytes) {
    const auto key = golden_key();
    const auto state = proto::relay::transcript_mac(key, "sdp", PeerRole::Host, {"a"});
    // Finalizing a temporary copy leaves the original state unfinished, so it can serve the
    // comparisons below.
    auto good = proto::relay::TranscriptMac(state).finalize();
    EXPECT_TRUE(proto::relay::mac_matches(state, good));
    // The first, a middle and the last byte are changed in turn; a comparison that stopped early
    // would miss the last.
    for (std::size_t i : {0u, 15u, 31u}) {
        auto bad = good;
        bad[i] ^= 0x80;
        EXPECT_FALSE(proto::relay::mac_matches(state, bad)) << i;
    }
    // All 31 bytes are right, so the refusal comes from the length alone.
    EXPECT_FALSE(proto::relay::mac_matches(state, std::span(good).first(31)));
}

TEST(Fingerprint, NeedsTheExactAttributeWithItsBlank) {
    struct Case {
        const char* sdp;
        bool ok;
    };
    // The search is case-sensitive and needs the blank after "sha-256", but nothing behind it: the
    // second text passes without any fingerprint value. It also shows that the attribute may stand
    // at the very start.
    const Case cases[] = {
        {"v=0\r\na=fingerprint:sha-256 AB:CD\r\n", true},
        {"a=fingerprint:sha-256 ", true},
        {"v=0\r\na=fingerprint:SHA-256 AB:CD\r\n", false},
        {"v=0\r\nA=FINGERPRINT:sha-256 AB\r\n", false},
        {"v=0\r\na=fingerprint:sha-256", false},
        {"a=fingerprint:sha-1 AB", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(proto::relay::has_sha256_fingerprint(c.sdp), c.ok) << c.sdp;
}

}  // namespace
