// BGRA to I420: the integer rule, checked on plain colours and a mixed block.
#include <gtest/gtest.h>

#include "core/capture/i420.hpp"

namespace core::capture {
namespace {

struct Colour {
    const char* name;
    std::uint8_t r, g, b;
    std::uint8_t y, u, v;
};

TEST(BgraToI420, PlainColours) {
    const Colour colours[] = {
        {"black", 0, 0, 0, 16, 128, 128},
        {"white", 255, 255, 255, 235, 128, 128},
        {"red", 255, 0, 0, 81, 90, 239},
        {"blue", 0, 0, 255, 40, 239, 110},
        {"green", 0, 255, 0, 144, 54, 34},
    };
    for (const auto& c : colours) {
        std::vector<std::uint8_t> bgra;
        for (int i = 0; i < 4 * 2; ++i) bgra.insert(bgra.end(), {c.b, c.g, c.r, 0x55});
        I420Buffer out(4, 2);
        bgra_to_i420(bgra.data(), out);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(out.y()[i], c.y) << c.name;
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
    EXPECT_EQ(out.y()[1], ((66 * 254) >> 8) + 16);
    EXPECT_EQ(out.y()[2], 16);
    // U = floor(-38 * 127 / 256) + 128 = floor(-18.85) + 128 = 109; V = floor(112 * 127 / 256) + 128 = 183.
    EXPECT_EQ(out.u()[0], 109);
    EXPECT_EQ(out.v()[0], 183);
}

TEST(BgraToI420, PlanesFollowEachOther) {
    I420Buffer out(6, 4);
    EXPECT_EQ(out.data.size(), 6u * 4 + 2 * 3 * 2);
    EXPECT_EQ(out.u() - out.y(), 24);
    EXPECT_EQ(out.v() - out.u(), 6);
}

}  // namespace
}  // namespace core::capture
