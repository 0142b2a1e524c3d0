/*
 * Checks how relay frames are sealed and opened, against frames built separately with OpenSSL and
 * against one stored result. Sealing takes the cipher's next sequence number, encrypts the kind
 * byte and payload, and returns that number with unpadded base64. Opening needs the same key,
 * session and number, and accepts only numbers at or above the receiver's own next one. A sealing
 * and an opening cipher therefore advance separately, and a refused frame must leave the receiver
 * where it was.
 */
#include <limits>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "proto/relay/mac.hpp"
#include "proto/relay/relay_frame.hpp"
#include "reference.hpp"

namespace {

using proto::relay::open_relay_frame;
using proto::relay::PeerRole;
using proto::relay::RelayCipher;
using proto::relay::RelayFrameKind;
using proto::relay::seal_relay_frame;
using proto::relay::SessionKey;
using reftest::be64;
using reftest::bytes;
using reftest::Bytes;
using reftest::concat;
using reftest::from_hex;

// The key in which the PAKE golden vector ends, so the stored frame below continues from that
// handshake.
SessionKey golden_relay_key() {
    const auto b = from_hex("b5661860c7c8a7e347b09c1c2ae2729ff84fccab8ce6e53b10521e18e04ccb5d");
    SessionKey k{};
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

constexpr const char* kSession = "sess-7f3a";

// A frame sealed by OpenSSL from the layout's definition: nonce = 4 zero bytes ‖ seq BE,
// aad = session_id ‖ seq BE, plaintext = kind ‖ payload.
std::string reference_frame(const RelayCipher& c, std::uint64_t seq, const Bytes& plain) {
    const Bytes key(c.key.begin(), c.key.end());
    // 4 + 8 bytes make the 12-byte nonce; sequence number 7 gives eleven zero bytes and then 7.
    const Bytes nonce = concat({Bytes(4, 0), be64(seq)});
    const Bytes aad = concat({bytes(kSession), be64(seq)});
    return base::b64_encode_unpadded(reftest::chacha20_poly1305_seal(key, nonce, aad, plain));
}

// Both ciphers are made for the host because the role names the sender, not the holder: the viewer
// opens with the host's key. Each has its own next_seq, and every test gets a fresh pair.
struct RelayTest : ::testing::Test {
    SessionKey key = golden_relay_key();
    RelayCipher host_seal = proto::relay::new_relay_cipher(key, PeerRole::Host, kSession);
    RelayCipher viewer_open = proto::relay::new_relay_cipher(key, PeerRole::Host, kSession);
};

TEST_F(RelayTest, CipherStartsAtZeroWithTheRoleKey) {
    EXPECT_EQ(host_seal.next_seq, 0u);
    EXPECT_EQ(host_seal.context, bytes(kSession));
    EXPECT_EQ(host_seal.key, proto::relay::relay_key(key, PeerRole::Host));
    // The associated data is the session bytes followed directly by the number, highest byte
    // first.
    EXPECT_EQ(proto::relay::relay_aad(bytes("ab"), 0x0102030405060708ull),
              concat({bytes("ab"), Bytes{1, 2, 3, 4, 5, 6, 7, 8}}));
}

TEST_F(RelayTest, SealedBytesMatchAnIndependentAead) {
    struct Case {
        RelayFrameKind kind;
        std::string payload;
    };
    const Case cases[] = {{RelayFrameKind::Hello, ""},
                          {RelayFrameKind::Text, "{\"t\":\"ping\",\"ts\":1}"},
                          {RelayFrameKind::VideoPart, std::string(1000, '\x17')},
                          {RelayFrameKind::VideoLast, std::string("\x00\x00\x00\x01\x65", 5)}};
    // Push the sequence number past one byte so its byte order matters.
    host_seal.next_seq = 0x01020304050607f0ull;
    for (const auto& c : cases) {
        // Read before sealing, which moves next_seq on; the reference frame has to use the number
        // the frame was sealed with.
        const auto seq = host_seal.next_seq;
        const auto sealed = seal_relay_frame(host_seal, c.kind, c.payload);
        EXPECT_EQ(sealed.seq, seq);
        EXPECT_EQ(host_seal.next_seq, seq + 1);
        const Bytes plain = concat({Bytes{static_cast<std::uint8_t>(c.kind)}, bytes(c.payload)});
        EXPECT_EQ(sealed.data, reference_frame(host_seal, seq, plain));
        // One kind byte, the payload and a 16-byte tag: the empty Hello still takes 17 bytes.
        EXPECT_EQ(base::b64_decode_unpadded(sealed.data)->size(), 1 + c.payload.size() + 16);
    }
}

TEST_F(RelayTest, GoldenFrame) {
    const auto sealed = seal_relay_frame(host_seal, RelayFrameKind::Text, "{\"t\":\"bye\"}");
    EXPECT_EQ(sealed.seq, 0u);
    // 1 + 11 + 16 = 28 sealed bytes, which unpadded base64 writes as 38 characters.
    EXPECT_EQ(sealed.data, "qhfq7E5QAbjeLzSt9BFrX0Kqfwv8+QTCMg3Luw");
}

TEST_F(RelayTest, SequenceMayGapButNeverRepeatOrGoBack) {
    std::vector<proto::relay::SealedRelayFrame> frames;
    for (int i = 0; i < 6; ++i)
        frames.push_back(seal_relay_frame(host_seal, RelayFrameKind::Text, "frame " + std::to_string(i)));
    struct Step {
        std::size_t seq;
        bool opens;
        std::uint64_t gap;
        std::uint64_t next_after;
    };
    // The gap is the frame's number minus the expected one. After 0, 1 and 2 the receiver expects
    // 3, so 5 opens with gap 2 and moves it to 6. Frame 4 is refused after that although it was
    // never opened: skipped numbers are lost for good.
    const Step steps[] = {{0, true, 0, 1}, {1, true, 0, 2}, {2, true, 0, 3}, {5, true, 2, 6},
                          {5, false, 0, 6}, {4, false, 0, 6}, {0, false, 0, 6}};
    for (const auto& s : steps) {
        const auto frame = open_relay_frame(viewer_open, frames[s.seq].seq, frames[s.seq].data);
        EXPECT_EQ(frame.has_value(), s.opens) << s.seq;
        if (frame) {
            EXPECT_EQ(frame->gap, s.gap);
            EXPECT_EQ(frame->kind, RelayFrameKind::Text);
            EXPECT_EQ(frame->payload, bytes("frame " + std::to_string(s.seq)));
        }
        EXPECT_EQ(viewer_open.next_seq, s.next_after) << s.seq;
    }
}

TEST_F(RelayTest, RefusesBadFramesWithoutMovingTheSequence) {
    viewer_open.next_seq = 3;
    // 19 sealed bytes, so the padded form really carries "=".
    const auto good = reference_frame(host_seal, 7, Bytes{1, 'x', 'y'});
    std::string flipped = good;
    // The replacement is still a base64 character, so the text decodes and the tag check has to
    // catch it. With three encrypted bytes in front, character 5 falls within the tag.
    flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
    struct Case {
        const char* name;
        std::uint64_t seq;
        std::string data;
    };
    // The first three are sealed correctly and carry the right number, so they pass the tag check
    // and must be refused for their content. The highest number is refused because the next one
    // would wrap to 0 and let old frames in again.
    const Case cases[] = {
        {"kind 4", 7, reference_frame(host_seal, 7, Bytes{4, 'x'})},
        {"kind 255", 7, reference_frame(host_seal, 7, Bytes{255})},
        {"empty plaintext", 7, reference_frame(host_seal, 7, Bytes{})},
        {"wrong seq for the nonce", 8, good},
        {"flipped byte", 7, flipped},
        {"padded base64", 7, base::b64_encode_padded(*base::b64_decode_unpadded(good))},
        {"not base64", 7, "@@@@"},
        {"shorter than a tag", 7, base::b64_encode_unpadded(Bytes(15, 0))},
        {"empty", 7, ""},
        {"highest seq", std::numeric_limits<std::uint64_t>::max(),
         reference_frame(host_seal, std::numeric_limits<std::uint64_t>::max(), Bytes{1, 'x'})},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(open_relay_frame(viewer_open, c.seq, c.data)) << c.name;
        EXPECT_EQ(viewer_open.next_seq, 3u) << c.name;
    }
    // The untouched frame opens after all the refusals, with gap 7 - 3 = 4.
    const auto frame = open_relay_frame(viewer_open, 7, good);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->gap, 4u);
    EXPECT_EQ(viewer_open.next_seq, 8u);
}

TEST_F(RelayTest, HighestAcceptedSeqStillOpens) {
    // One below the maximum is the last usable number: next_seq then stands at the maximum and not
    // at 0, so the frame numbered 0 below stays refused.
    const std::uint64_t last = std::numeric_limits<std::uint64_t>::max() - 1;
    const auto frame = open_relay_frame(viewer_open, last, reference_frame(host_seal, last, Bytes{0}));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, RelayFrameKind::Hello);
    EXPECT_TRUE(frame->payload.empty());
    EXPECT_EQ(viewer_open.next_seq, std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(open_relay_frame(viewer_open, 0, reference_frame(host_seal, 0, Bytes{0})));
}

TEST_F(RelayTest, OpensOnlyWithTheSendersRoleAndSession) {
    const auto sealed = seal_relay_frame(host_seal, RelayFrameKind::Hello, std::string_view{});
    auto wrong_role = proto::relay::new_relay_cipher(key, PeerRole::Viewer, kSession);
    // The key depends on the master key and the role, not on the session, so this cipher has the
    // right key and fails through the associated data alone.
    auto wrong_session = proto::relay::new_relay_cipher(key, PeerRole::Host, "sess-7f3b");
    auto other_key = key;
    other_key[0] ^= 1;
    auto wrong_key = proto::relay::new_relay_cipher(other_key, PeerRole::Host, kSession);
    EXPECT_FALSE(open_relay_frame(wrong_role, sealed.seq, sealed.data));
    EXPECT_FALSE(open_relay_frame(wrong_session, sealed.seq, sealed.data));
    EXPECT_FALSE(open_relay_frame(wrong_key, sealed.seq, sealed.data));
    // The control: the same frame opens with the matching cipher, so each refusal above is due to
    // the one thing that was changed.
    EXPECT_TRUE(open_relay_frame(viewer_open, sealed.seq, sealed.data));
}

TEST_F(RelayTest, ViewerDirectionUsesTheViewerKey) {
    auto viewer_seal = proto::relay::new_relay_cipher(key, PeerRole::Viewer, kSession);
    auto host_open = proto::relay::new_relay_cipher(key, PeerRole::Viewer, kSession);
    // Larger than 65,535 bytes, so a length cut to 16 bits would show.
    const Bytes payload(70000, 0x5a);
    const auto sealed = seal_relay_frame(viewer_seal, RelayFrameKind::VideoLast, payload);
    const auto frame = open_relay_frame(host_open, sealed.seq, sealed.data);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, payload);
    // Both numbers are 0 here, so the sequence check would let the frame pass; the host's key is
    // what refuses it. A frame therefore cannot be sent back to its sender as if it came from the
    // other side.
    EXPECT_FALSE(open_relay_frame(viewer_open, sealed.seq, sealed.data));
}

}  // namespace
