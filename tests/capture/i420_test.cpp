// BGRA to I420: the integer rule, checked on plain colours and a mixed block.
#include <gtest/gtest.h>

#include <cmath>

#include "core/capture/i420.hpp"

namespace core::capture {
namespace {

struct Colour {
    const char* name;
    std::uint8_t r, g, b;
    std::uint8_t y, u, v;
};

TEST(BgraToI420, PlainColours) {
    // Expected values follow the integer rule. For red, Y = (66 * 255 >> 8) + 16 = 65 + 16 = 81, U
    // = floor(-38 * 255 / 256) + 128 = -38 + 128 = 90 and V = floor(112 * 255 / 256) + 128 = 111 +
    // 128 = 239.
    const Colour colours[] = {
        {"black", 0, 0, 0, 16, 128, 128},
        {"white", 255, 255, 255, 235, 128, 128},
        {"red", 255, 0, 0, 81, 90, 239},
        {"blue", 0, 0, 255, 40, 239, 110},
        {"green", 0, 255, 0, 144, 54, 34},
    };
    for (const auto& c : colours) {
        std::vector<std::uint8_t> bgra;
        // The fourth byte is 0x55 instead of 255, so a conversion that mixed alpha into the result
        // would miss the expected values.
        for (int i = 0; i < 4 * 2; ++i) bgra.insert(bgra.end(), {c.b, c.g, c.r, 0x55});
        I420Buffer out(4, 2);
        bgra_to_i420(bgra.data(), out);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(out.y()[i], c.y) << c.name;
        // A 4 x 2 picture has two 2 x 2 blocks, hence two samples in each chroma plane.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(out.u()[i], c.u) << c.name;
            EXPECT_EQ(out.v()[i], c.v) << c.name;
        }
    }
}

TEST(BgraToI420, ChromaIsTheRoundedAverageOfEachBlock) {
    // One 2 x 2 block: red 255, 254, 0, 0 -> average (509 + 2) >> 2 = 127.
    const std::uint8_t bgra[] = {0, 0, 255, 0, 0, 0, 254, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    I420Buffer out(2, 2);
    bgra_to_i420(bgra, out);
    EXPECT_EQ(out.y()[0], 81);
    // 66 * 254 = 16764, and 16764 >> 8 = 65, so this pixel also gives 81: the shift drops the
    // fraction.
    EXPECT_EQ(out.y()[1], ((66 * 254) >> 8) + 16);
    EXPECT_EQ(out.y()[2], 16);
    // U = floor(-38 * 127 / 256) + 128 = floor(-18.85) + 128 = 109; V = floor(112 * 127 / 256) + 128 = 183.
    EXPECT_EQ(out.u()[0], 109);
    EXPECT_EQ(out.v()[0], 183);
}

TEST(BgraToI420, PlanesFollowEachOther) {
    I420Buffer out(6, 4);
    // 24 luma bytes plus two chroma planes of 3 x 2 = 6 bytes make 36, with U starting at 24 and V
    // at 30.
    EXPECT_EQ(out.data.size(), 6u * 4 + 2 * 3 * 2);
    EXPECT_EQ(out.u() - out.y(), 24);
    EXPECT_EQ(out.v() - out.u(), 6);
}

}  // namespace
}  // namespace core::capture

namespace core::capture {
namespace {

// The rule written out pixel by pixel, to hold the vectorised conversion to it on a wide picture.
TEST(BgraToI420, WidePicturesGiveExactlyTheIntegerRule) {
    const std::uint32_t w = 200;
    const std::uint32_t h = 6;
    std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4);
    // A fixed seed makes the picture the same on every run, so a failure can be repeated.
    std::uint32_t seed = 12345;
    for (auto& b : bgra) {
        seed = seed * 1103515245u + 12345u;
        // Bits 16 to 23 are used because the low bits of such a generator repeat after short
        // periods.
        b = static_cast<std::uint8_t>(seed >> 16);
    }
    I420Buffer out(w, h);
    bgra_to_i420(bgra.data(), out);
    // Channel c follows the byte order: 0 is blue, 1 green, 2 red.
    auto at = [&](std::uint32_t x, std::uint32_t y, int c) { return int{bgra[(std::size_t{y} * w + x) * 4 + c]}; };
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const int want = ((66 * at(x, y, 2) + 129 * at(x, y, 1) + 25 * at(x, y, 0)) >> 8) + 16;
            ASSERT_EQ(out.y()[y * w + x], want) << x << "," << y;
        }
    for (std::uint32_t j = 0; j < h / 2; ++j)
        for (std::uint32_t i = 0; i < w / 2; ++i) {
            // Each channel is averaged and rounded before the chroma formula is applied; doing it
            // the other way round could give different values.
            int avg[3];
            for (int c = 0; c < 3; ++c)
                avg[c] = (at(2 * i, 2 * j, c) + at(2 * i + 1, 2 * j, c) + at(2 * i, 2 * j + 1, c) +
                          at(2 * i + 1, 2 * j + 1, c) + 2) >> 2;
            // Floating point with floor is used because integer division rounds negative values
            // toward zero: -4826 / 256 would give -18, while the rule needs -19.
            const double u = (-38.0 * avg[2] - 74.0 * avg[1] + 112.0 * avg[0]) / 256.0;
            const double v = (112.0 * avg[2] - 94.0 * avg[1] - 18.0 * avg[0]) / 256.0;
            ASSERT_EQ(out.u()[j * (w / 2) + i], static_cast<int>(std::floor(u)) + 128) << i << "," << j;
            ASSERT_EQ(out.v()[j * (w / 2) + i], static_cast<int>(std::floor(v)) + 128) << i << "," << j;
        }
}

}  // namespace
}  // namespace core::capture
