/*
 * Checks how a pointer position in the view becomes a pixel of the remote screen, and how a float
 * is brought into 32-bit range. Each table row runs as its own test, and a point without a remote
 * pixel is expected as an empty optional, not as pixel 0, 0. The float conversion is then checked
 * directly at its limits.
 */
#include "app/keys/map_pointer.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace {

using app::keys::map_pointer_to_remote;
using app::keys::PictureRect;
using app::keys::RemotePoint;

struct MapCase {
    const char* name;
    float qx, qy;
    PictureRect p;
    std::uint64_t w, h;
    std::optional<RemotePoint> want;
};

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// The offset into the picture is scaled by remote size over picture size: x 500 gives (500 - 100)
// / 800 * 1280 = 640. Both far edges still count as inside, so x 900 gives 1280 and is held at
// 1279.
const MapCase map_cases[] = {
    {"top left corner", 100, 50, {100, 50, 800, 450}, 1280, 720, RemotePoint{0, 0}},
    {"centre", 500, 275, {100, 50, 800, 450}, 1280, 720, RemotePoint{640, 360}},
    {"right edge clamps to w-1", 900, 100, {100, 50, 800, 450}, 1280, 720, RemotePoint{1279, 80}},
    {"bottom edge clamps to h-1", 100, 500, {100, 50, 800, 450}, 1280, 720, RemotePoint{0, 719}},
    {"left of the picture", 99.9f, 100, {100, 50, 800, 450}, 1280, 720, std::nullopt},
    {"right of the picture", 900.1f, 100, {100, 50, 800, 450}, 1280, 720, std::nullopt},
    {"above the picture", 200, 49, {100, 50, 800, 450}, 1280, 720, std::nullopt},
    {"below the picture", 200, 501, {100, 50, 800, 450}, 1280, 720, std::nullopt},
    {"picture width 0", 100, 60, {100, 50, 0, 450}, 1280, 720, std::nullopt},
    {"picture width negative", 100, 60, {100, 50, -5, 450}, 1280, 720, std::nullopt},
    {"remote width 0", 200, 60, {100, 50, 800, 450}, 0, 720, std::nullopt},
    {"remote height 0", 200, 60, {100, 50, 800, 450}, 1280, 0, std::nullopt},
    {"NaN point", nan, 60, {100, 50, 800, 450}, 1280, 720, std::nullopt},
    {"NaN rectangle", 200, 60, {nan, 50, 800, 450}, 1280, 720, std::nullopt},
    {"NaN width", 200, 60, {100, 50, nan, 450}, 1280, 720, std::nullopt},
    {"picture height 0 on its line", 200, 50, {100, 50, 800, 0}, 1280, 720, RemotePoint{160, 0}},
    {"one-pixel remote", 500, 275, {100, 50, 800, 450}, 1, 1, RemotePoint{0, 0}},
    {"huge remote stays inside i32", 900, 500, {100, 50, 800, 450}, 1ull << 40, 1ull << 40,
     RemotePoint{2147483647, 2147483647}},
    // 1:1 picture scrolled by (300, 200): the picture rectangle starts left of and above the view.
    {"scrolled 1:1", 10, 20, {-300, -200, 1920, 1080}, 1920, 1080, RemotePoint{310, 220}},
};

class MapPointer : public testing::TestWithParam<MapCase> {};

TEST_P(MapPointer, Maps) {
    const auto& c = GetParam();
    EXPECT_EQ(map_pointer_to_remote(c.qx, c.qy, c.p, c.w, c.h), c.want);
}

// gtest accepts only letters, digits and underscores here, so "right edge clamps to w-1" becomes
// right_edge_clamps_to_w_1. Names must stay distinct after this replacement.
INSTANTIATE_TEST_SUITE_P(Cases, MapPointer, testing::ValuesIn(map_cases), [](const auto& info) {
    std::string n = info.param.name;
    for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

TEST(SaturateToI32, Edges) {
    EXPECT_EQ(app::keys::saturate_to_i32(nan), 0);
    // 2147483520 is 2^31 - 128, the largest float below 2^31, so it must come through unchanged;
    // the next float up already saturates.
    EXPECT_EQ(app::keys::saturate_to_i32(2147483520.0f), 2147483520);
    EXPECT_EQ(app::keys::saturate_to_i32(3e9f), 2147483647);
    // The fraction is cut toward zero on both sides, not rounded down.
    EXPECT_EQ(app::keys::saturate_to_i32(-1.9f), -1);
    EXPECT_EQ(app::keys::saturate_to_i32(1.9f), 1);
    EXPECT_EQ(app::keys::saturate_to_i32(std::numeric_limits<float>::infinity()), 2147483647);
}

}  // namespace
