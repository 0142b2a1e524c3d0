// The parts of a frame the painter need not clear: the whole pixels an opaque picture covers
// within its clip, and a box less them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "app/toolkit/partial_draw.hpp"
#include "tests/ui_harness/harness.hpp"

namespace {

using app::toolkit::PixelBox;

void marker(const ImDrawList*, const ImDrawCmd*) {}
void other(const ImDrawList*, const ImDrawCmd*) {}

ImTextureID texture(std::uintptr_t n) { return reinterpret_cast<ImTextureID>(n); }

std::int64_t area(const std::vector<PixelBox>& boxes) {
    std::int64_t a = 0;
    for (const auto& b : boxes) a += std::int64_t{b.width} * b.height;
    return a;
}

TEST(PartialDraw, OpaqueBoxesAreTheWholePixelsAMarkedPictureCoversWithinItsClip) {
    ui_harness::Harness h(ImVec2(800, 600));
    std::vector<PixelBox> found;
    h.frame([&](app::toolkit::Gui&) {
        ImDrawList* dl = ImGui::GetForegroundDrawList();
        // A fitted picture on fractional edges.
        dl->AddCallback(marker, nullptr);
        dl->AddImage(texture(7), ImVec2(10.4f, 20.5f), ImVec2(300.6f, 200.0f));
        dl->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
        // One clipped by its panel.
        dl->PushClipRect(ImVec2(400, 300), ImVec2(500, 350));
        dl->AddCallback(marker, nullptr);
        dl->AddImage(texture(8), ImVec2(380, 280), ImVec2(520, 400));
        dl->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
        dl->PopClipRect();
        // Neither blended images nor another callback's count.
        dl->AddImage(texture(9), ImVec2(600, 0), ImVec2(700, 100));
        dl->AddCallback(other, nullptr);
        dl->AddImage(texture(10), ImVec2(600, 200), ImVec2(700, 300));
        dl->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
    });
    found = app::toolkit::opaque_boxes(*ImGui::GetDrawData(), marker);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], (PixelBox{11, 21, 289, 179}));
    EXPECT_EQ(found[1], (PixelBox{400, 300, 100, 50}));
}

TEST(PartialDraw, UncoveredIsTheBoxLessItsHoles) {
    const PixelBox box{0, 0, 100, 80};
    EXPECT_EQ(app::toolkit::uncovered(box, {}), std::vector<PixelBox>{box});
    EXPECT_TRUE(app::toolkit::uncovered(box, std::vector<PixelBox>{{-5, -5, 200, 200}}).empty());
    EXPECT_EQ(app::toolkit::uncovered(box, std::vector<PixelBox>{{200, 0, 10, 10}}), std::vector<PixelBox>{box});

    const std::vector<PixelBox> holes = {{10, 10, 30, 20}, {30, 20, 40, 40}};
    const auto left = app::toolkit::uncovered(box, holes);
    // Every pixel of the box: in exactly one of the boxes left, or in a hole, never both.
    for (int y = 0; y < box.height; ++y)
        for (int x = 0; x < box.width; ++x) {
            const PixelBox px{x, y, 1, 1};
            const auto in = [&](const PixelBox& b) { return app::toolkit::intersect(b, px) == px; };
            const auto n = std::count_if(left.begin(), left.end(), in);
            const bool hole = std::any_of(holes.begin(), holes.end(), in);
            EXPECT_EQ(n, hole ? 0 : 1) << x << "," << y;
        }
    EXPECT_EQ(area(left), 100 * 80 - 30 * 20 - 40 * 40 + 10 * 10);
}

}  // namespace
