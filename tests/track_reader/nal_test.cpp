// IDR detection and RTP payload depacketisation (single NAL, STAP-A, FU-A).
#include <gtest/gtest.h>

#include "core/net/h264_nal.hpp"

namespace core::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(HasIdrNal, FindsTypeFiveAfterThreeOrFourByteStartCodes) {
    // The 0x65 bytes with no start code before them must not count, and a start code at the very
    // end has no type byte to look at.
    struct Case {
        Bytes bytes;
        bool idr;
    } cases[] = {
        {{0, 0, 1, 0x65}, true},
        {{0, 0, 1, 0x41}, false},
        {{0, 0, 0, 1, 0x65}, true},
        {{0, 0, 1}, false},
        {{}, false},
        {{0, 0, 1, 0x25}, true},  // type bits only: NRI 1
        {{0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88}, true},
        {{0x65, 0x65, 0, 0, 2, 0x65}, false},
        {{0, 0, 1, 0x41, 0, 0, 1}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_idr_nal(c.bytes), c.idr) << ::testing::PrintToString(c.bytes);
}

// `ok` is the expected return value, `out` only what the call appends, start codes included.
struct DepacketCase {
    const char* name;
    Bytes payload;
    bool ok;
    Bytes out;
};

TEST(Depacketize, SinglePayloadsTable) {
    // Two bytes are enough for an AUD (type 9) but not for other single NAL units. A STAP-A is
    // taken whole or not at all: when its second size runs past the end, the complete first NAL
    // unit is not written either.
    const DepacketCase cases[] = {
        {"single NAL", {0x41, 0x9A, 0x02}, true, {0, 0, 0, 1, 0x41, 0x9A, 0x02}},
        {"two-byte AUD", {0x09, 0xF0}, true, {0, 0, 0, 1, 0x09, 0xF0}},
        {"two-byte non-AUD", {0x41, 0x9A}, false, {}},
        {"one byte", {0x41}, false, {}},
        {"empty", {}, false, {}},
        {"STAP-A SPS+PPS", {0x78, 0, 3, 0x67, 0x42, 0x1F, 0, 2, 0x68, 0xCE}, true,
         {0, 0, 0, 1, 0x67, 0x42, 0x1F, 0, 0, 0, 1, 0x68, 0xCE}},
        {"STAP-A last size past the end", {0x78, 0, 3, 0x67, 0x42, 0x1F, 0, 5, 0x68, 0xCE}, false, {}},
        {"STAP-A lone size byte", {0x78, 0, 1, 0x09, 0}, false, {}},
        {"type 0", {0x00, 1, 2}, false, {}},
        {"type 25", {0x19, 1, 2}, false, {}},
        {"type 26", {0x1A, 1, 2}, false, {}},
        {"type 27", {0x1B, 1, 2}, false, {}},
        {"type 29", {0x1D, 1, 2}, false, {}},
        {"type 30", {0x1E, 1, 2}, false, {}},
        {"type 31", {0x1F, 1, 2}, false, {}},
        {"FU-A indicator only", {0x7C}, false, {}},
    };
    for (const auto& c : cases) {
        // A new buffer per case, so that no case inherits an open fragment from the one before.
        FragmentBuffer frag;
        Bytes out = {0xAB};  // earlier output stays
        EXPECT_EQ(depacketize_h264(c.payload, frag, out), c.ok) << c.name;
        Bytes expected = {0xAB};
        expected.insert(expected.end(), c.out.begin(), c.out.end());
        EXPECT_EQ(out, expected) << c.name;
        // None of these payloads may leave a fragment open, not even the FU-A that lacks its
        // second byte.
        EXPECT_FALSE(frag) << c.name;
    }
}

TEST(Depacketize, FuAFragmentsJoinIntoOneNalWithRebuiltHeader) {
    FragmentBuffer frag;
    Bytes out;
    // Indicator F=1, NRI=3, type 28; header start bit, type 5.
    EXPECT_TRUE(depacketize_h264(Bytes{0xFC, 0x85, 1, 2}, frag, out));
    // An accepted fragment gives no output yet; its bytes wait in `frag` until the end bit
    // arrives.
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(depacketize_h264(Bytes{0xFC, 0x05, 3}, frag, out));
    EXPECT_TRUE(depacketize_h264(Bytes{0xFC, 0x45, 4, 5}, frag, out));
    // The header is rebuilt from both bytes: (0xFC & 0x60) | 0x05 = 0x65.
    EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 0x65, 1, 2, 3, 4, 5}));  // F bit dropped, NRI kept
    EXPECT_FALSE(frag);
}

TEST(Depacketize, EmptyFuAEndFragmentClosesItsNal) {
    FragmentBuffer frag;
    Bytes out;
    EXPECT_TRUE(depacketize_h264(Bytes{0x7C, 0x81, 7, 8}, frag, out));
    // Only indicator and header, with the end bit set and no data. It must still write out what is
    // held, although a two-byte slice outside FU-A is refused.
    EXPECT_TRUE(depacketize_h264(Bytes{0x7C, 0x41}, frag, out));
    EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 0x61, 7, 8}));
    EXPECT_FALSE(frag);
    // The next NAL starts clean.
    EXPECT_TRUE(depacketize_h264(Bytes{0x7C, 0xC1, 9}, frag, out));
    EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 0x61, 7, 8, 0, 0, 0, 1, 0x61, 9}));
}

}  // namespace
}  // namespace core::net
