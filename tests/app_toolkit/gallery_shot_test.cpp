// ui-shots draws the gallery in a real window on its own 1600x1000 display; the PNG has the
// window's size and the theme's colours where they belong.
#include <gtest/gtest.h>

#include <png.h>

#include <cstdio>
#include <cstdlib>

#include "tests/app_toolkit/window_fixture.hpp"

namespace {

struct Image {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    std::array<int, 3> at(int x, int y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
        return {rgba[i], rgba[i + 1], rgba[i + 2]};
    }
};

std::optional<Image> read_png(const std::string& path) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return std::nullopt;
    img.format = PNG_FORMAT_RGBA;
    Image out;
    out.width = static_cast<int>(img.width);
    out.height = static_cast<int>(img.height);
    out.rgba.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
    return out;
}

bool near(std::array<int, 3> a, std::array<int, 3> b, int tol) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(a[i] - b[i]) > tol) return false;
    return true;
}

TEST(GalleryShot, SizeAndColours) {
    window_test::TestDisplay display(false, 1600, 1000);
    ASSERT_TRUE(display.ok());
    testsupport::TempDir dir;
    const std::string out = (dir / "gallery.png").string();
    window_test::run_program({TAVRUNE_UI_SHOTS, "--screen", "gallery", "--out", out}, "",
                             static_cast<int>(window_test::scaled(std::chrono::milliseconds(30000)).count()));
    const auto img = read_png(out);
    ASSERT_TRUE(img) << "no PNG written";
    ASSERT_EQ(img->width, 1280);
    ASSERT_EQ(img->height, 900);

    // The modal's frame is centred: white inside, its 1-px border on the left edge, the backdrop
    // (black at alpha 100 over the panel colour) outside.
    const int cx = 640, cy = 450, left = 640 - (320 + 56) / 2;
    EXPECT_EQ(img->at(left + 300, cy - 90), (std::array<int, 3>{255, 255, 255}));
    bool border = false;
    for (int x = left - 3; x <= left + 3; ++x) border |= near(img->at(x, cy), {231, 229, 222}, 6);
    EXPECT_TRUE(border);
    EXPECT_TRUE(near(img->at(200, 600), {148, 147, 145}, 3)) << img->at(200, 600)[0];
    // The accent buttons: undimmed accent fill inside the modal only.
    int accent_inside = 0, accent_outside = 0;
    for (int y = 0; y < img->height; ++y)
        for (int x = 0; x < img->width; ++x)
            if (img->at(x, y) == std::array<int, 3>{91, 61, 245})
                ++(std::abs(x - cx) < 188 && std::abs(y - cy) < 120 ? accent_inside : accent_outside);
    EXPECT_GT(accent_inside, 500);
    EXPECT_EQ(accent_outside, 0);
}

}  // namespace
