/*
 * Checks the stamp from its bytes up to its pixels: the checksum, the 16-byte record, then drawing
 * into an RGBA buffer and reading back. The record's 128 bits are drawn high bit first as blocks
 * of 8 x 8 pixels, 32 to a row in four rows, so a stamp fills 256 x 32 pixels at the top left.
 * White is a one and black a zero. The reading tests draw a stamp, disturb the picture or its
 * stated size, and expect either the same stamp or none.
 */
#include "tools/latency-probe/stamp.hpp"

#include <array>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace lp = tools::latency_probe;

namespace {

std::vector<std::uint8_t> grey_picture(int w, int h, std::uint8_t v = 128) {
    return std::vector<std::uint8_t>(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, v);
}

}  // namespace

TEST(Crc16, CatalogueCheckValue) {
    const std::string_view check = "123456789";
    EXPECT_EQ(lp::crc16_ccitt_false({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}), 0x29B1);
    // With no input the checksum is its starting value, as this CRC variant applies no final
    // inversion.
    EXPECT_EQ(lp::crc16_ccitt_false({}), 0xFFFF);
}

TEST(StampBytes, LayoutAsTheContentProgramWritesIt) {
    const auto b = lp::stamp_bytes({1, 0x0102030405060708ull});
    // Two magic bytes, four of counter, eight of time and two of checksum, each number with its
    // high byte first.
    const std::array<std::uint8_t, 16> expected = {0xA5, 0x5A, 0x00, 0x00, 0x00, 0x01, 0x01, 0x02,
                                                   0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xB5, 0x68};
    EXPECT_EQ(b, expected);
    const auto c = lp::stamp_bytes({0xDEADBEEF, 0x123456789Aull});
    EXPECT_EQ(c[14], 0x36);
    EXPECT_EQ(c[15], 0xA4);
}

TEST(ReadStamp, ReadsWhatWasDrawnAtBlockGranularity) {
    const int w = 320, h = 64;
    auto pic = grey_picture(w, h);
    const lp::Stamp s{123456, 987654321012ull};
    lp::draw_stamp(pic, w, h, s);
    // Block 7 of row 0 is the low bit of 0xA5 (white), block 15 the low bit of 0x5A (black).
    auto centre = [&](int block) { return (4u * static_cast<std::size_t>(w) + static_cast<std::size_t>(block) * 8u + 4u) * 4u; };
    // Block 7 has its centre at pixel (60, 4), so this is the red byte at (4 * 320 + 60) * 4 =
    // 5360.
    EXPECT_EQ(pic[centre(7)], 255);
    EXPECT_EQ(pic[centre(15)], 0);
    EXPECT_EQ(lp::read_stamp(pic, w, h), s);
}

TEST(ReadStamp, AbsorbsCodecErrorUpToNearlyHalfTheRange) {
    const int w = 256, h = 32;
    auto pic = grey_picture(w, h, 0);
    const lp::Stamp s{42, 1'700'000'000'123ull};
    lp::draw_stamp(pic, w, h, s);
    std::mt19937 rng(7);
    // Noise of 100 leaves black at 100 or less and white at 155 or more, so each colour byte stays
    // on its own side of the middle.
    std::uniform_int_distribution<int> noise(-100, 100);
    for (std::size_t i = 0; i < pic.size(); ++i) {
        if (i % 4 == 3) continue;
        // Clamping must come before the cast: 255 + 100 would otherwise wrap to 99 and read as
        // dark.
        pic[i] = static_cast<std::uint8_t>(std::clamp(pic[i] + noise(rng), 0, 255));
    }
    EXPECT_EQ(lp::read_stamp(pic, w, h), s);
}

TEST(ReadStamp, RefusesDamagedOrMissingStamps) {
    const int w = 256, h = 32;
    const lp::Stamp s{7, 99};
    struct Case {
        const char* what;
        int bit;  // flipped bit, -1 none
        int width;
        int height;
    };
    const Case cases[] = {
        {"a counter bit flipped fails the checksum", 40, w, h},
        {"a checksum bit flipped", 120, w, h},
        {"a magic bit flipped", 3, w, h},
        {"picture narrower than the stamp", -1, 255, h},
        {"picture lower than the stamp", -1, w, 31},
    };
    for (const auto& c : cases) {
        // Drawn anew for each case, so flips do not add up.
        auto pic = grey_picture(w, h, 0);
        lp::draw_stamp(pic, w, h, s);
        if (c.bit >= 0) {
            // The centre of the bit's block: bit 40 is row 1, column 8, so pixel (68, 12) and byte
            // 12560. Only that pixel is inverted, so the refusal relies on the reader going by it.
            const std::size_t at = (static_cast<std::size_t>((c.bit / 32) * 8 + 4) * w + (c.bit % 32) * 8 + 4) * 4;
            for (int k = 0; k < 3; ++k) pic[at + static_cast<std::size_t>(k)] ^= 0xFF;
        }
        // In the two size cases the buffer still holds a whole stamp; only the stated size is too
        // small.
        EXPECT_EQ(lp::read_stamp(pic, c.width, c.height), std::nullopt) << c.what;
    }
    const auto blank = grey_picture(w, h, 0);
    EXPECT_EQ(lp::read_stamp(blank, w, h), std::nullopt) << "all black";
}

TEST(ReadStamp, HonoursRowStride) {
    const int w = 256, h = 32;
    auto tight = grey_picture(w, h, 0);
    const lp::Stamp s{5, 555};
    lp::draw_stamp(tight, w, h, s);
    // 1088 bytes a row, 64 of them padding; a reader that ignored the stride would drift by 16
    // pixels with each row.
    const std::size_t stride = static_cast<std::size_t>(w) * 4 + 64;
    std::vector<std::uint8_t> padded(stride * h, 0xFF);
    for (int y = 0; y < h; ++y) std::memcpy(padded.data() + stride * y, tight.data() + static_cast<std::size_t>(w) * 4 * y, w * 4u);
    EXPECT_EQ(lp::read_stamp(padded, w, h, stride), s);
    EXPECT_EQ(lp::read_stamp(std::span(padded).first(100), w, h, stride), std::nullopt) << "buffer too short";
}
