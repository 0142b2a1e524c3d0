// I420 -> RGBA: the BT.601 limited-range formula, truncation, strides, and vector == scalar.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "core/record/i420.hpp"

namespace core::record {
namespace {

// A picture with separate planes whose rows may be longer than the visible width. Chroma sizes
// round up, so an odd width or height keeps a sample for its last column or row: width 3 with pad
// 5 gives a luma stride of 8 and a chroma stride of 2 + 5 = 7.
struct Planes {
    std::uint32_t width, height;
    int y_stride, uv_stride;
    std::vector<std::uint8_t> y, u, v;

    Planes(std::uint32_t w, std::uint32_t h, int pad = 0)
        : width(w), height(h), y_stride(static_cast<int>(w) + pad), uv_stride(static_cast<int>((w + 1) / 2) + pad) {
        // Padding bytes hold a value no pixel of these tests uses, so reading them shows.
        y.assign(static_cast<std::size_t>(y_stride) * h, 0xEE);
        u.assign(static_cast<std::size_t>(uv_stride) * ((h + 1) / 2), 0x11);
        v.assign(static_cast<std::size_t>(uv_stride) * ((h + 1) / 2), 0x22);
    }
    // Writes visible samples only and leaves the padding at its marker values, so a converter that
    // reads past a row's end gives a wrong colour.
    void fill(std::uint8_t yv, std::uint8_t uv, std::uint8_t vv) {
        for (std::uint32_t r = 0; r < height; ++r)
            for (std::uint32_t c = 0; c < width; ++c) y[r * y_stride + c] = yv;
        for (std::uint32_t r = 0; r < (height + 1) / 2; ++r)
            for (std::uint32_t c = 0; c < (width + 1) / 2; ++c) {
                u[r * uv_stride + c] = uv;
                v[r * uv_stride + c] = vv;
            }
    }
    // The view points into the vectors, so it is valid only while this object lives and its planes
    // are not resized.
    I420View view() const { return {y.data(), u.data(), v.data(), y_stride, uv_stride, width, height}; }
};

// The reference result, packed without row padding at 4 bytes a pixel.
std::vector<std::uint8_t> scalar(const Planes& p) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(p.width) * p.height * 4);
    i420_to_rgba_scalar(p.view(), out.data());
    return out;
}

struct ColorCase {
    std::uint8_t y, u, v;
    std::array<std::uint8_t, 4> rgba;
};

// Expected values worked out by hand from the formula (clamp, then truncate).
const ColorCase kColors[] = {
    {16, 128, 128, {0, 0, 0, 255}},        // black
    {235, 128, 128, {255, 255, 255, 255}},  // white
    {126, 128, 128, {128, 128, 128, 255}},  // L = 128.08
    {127, 128, 128, {129, 129, 129, 255}},  // L = 129.25, truncated
    {81, 90, 240, {254, 0, 0, 255}},        // red: R 254.44, G -0.48, B -0.97
    {145, 54, 34, {0, 255, 0, 255}},        // green: R 0.18, G 255.61, B 0.93
    {0, 0, 0, {0, 135, 0, 255}},            // L -18.63, G 135.58
    {255, 255, 255, {255, 125, 255, 255}},  // G 125.29
};

TEST(Convert, GoldenColoursForEveryWidthOnBothPaths) {
    for (const auto& c : kColors) {
        // The widths lie on and around multiples of eight, and the heights include odd ones, so
        // both paths and the last unpaired column or row are exercised.
        for (std::uint32_t w : {1u, 2u, 3u, 7u, 8u, 9u, 16u, 17u, 24u, 64u}) {
            for (std::uint32_t h : {1u, 2u, 3u}) {
                Planes p(w, h, 5);
                p.fill(c.y, c.u, c.v);
                // The output starts at 0x5A, so a pixel that is skipped fails on its alpha, which
                // must be 255.
                std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4, 0x5A);
                i420_to_rgba(p.view(), out.data());
                for (std::size_t i = 0; i < out.size(); i += 4)
                    ASSERT_EQ((std::array<std::uint8_t, 4>{out[i], out[i + 1], out[i + 2], out[i + 3]}), c.rgba)
                        << "Y" << int(c.y) << " U" << int(c.u) << " V" << int(c.v) << " at " << w << "x" << h;
                EXPECT_EQ(scalar(p), out);
            }
        }
    }
}

TEST(Convert, VectorPathOnlyForWidthsOfEightAndTwoRows) {
    // On a machine without AVX2 and FMA the expected answer is false for every size, so the test
    // holds there too.
    const bool cpu = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    struct Case {
        std::uint32_t w, h;
        bool vector;
    } cases[] = {{8, 2, true}, {1920, 1080, true}, {16, 1, false}, {12, 4, false}, {1, 1, false}};
    // 16x1 fails for having a single row, and 12x4 because 12 is not a multiple of eight.
    for (const auto& c : cases) {
        Planes p(c.w, c.h);
        EXPECT_EQ(vector_path_applies(p.view()), c.vector && cpu) << c.w << "x" << c.h;
    }
}

TEST(Convert, ChromaServesTwoByTwoBlocksWithoutInterpolation) {
    Planes p(4, 4);
    p.fill(126, 128, 128);
    // Top-left chroma sample red-shifted, the rest neutral.
    p.v[0] = 255;
    const auto out = scalar(p);
    // Reads the red byte only: pixel (2,0) is at offset 8.
    auto px = [&](int x, int y) { return out[(y * 4 + x) * 4]; };
    const auto red = px(0, 0);
    EXPECT_EQ(red, 255);
    EXPECT_EQ(px(1, 0), red);
    EXPECT_EQ(px(0, 1), red);
    EXPECT_EQ(px(1, 1), red);
    EXPECT_EQ(px(2, 0), 128);
    EXPECT_EQ(px(0, 2), 128);
}

TEST(Convert, VectorAndScalarAgreeOnEveryChromaPairAndRandomPictures) {
    // Every (U, V) pair once, each 2x2 block with four different luma values.
    Planes all(512, 256, 64);
    for (std::uint32_t r = 0; r < 128; ++r)
        for (std::uint32_t c = 0; c < 256; ++c) {
            const std::uint32_t n = r * 256 + c;  // 0 .. 32767; second half via the row offset below
            // U follows the column and V is twice the row: row 5, column 7 gives n = 1287, U = 7
            // and V = 10. The 128 rows thus cover all even V values, each with every U.
            all.u[r * all.uv_stride + c] = static_cast<std::uint8_t>(n & 0xFF);
            all.v[r * all.uv_stride + c] = static_cast<std::uint8_t>((n >> 8) * 2);
        }
    // The fixed seed gives the same bytes in each run, so a mismatch can be reproduced.
    std::mt19937 rng(7);
    for (auto& b : all.y) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> fast(static_cast<std::size_t>(all.width) * all.height * 4);
    i420_to_rgba(all.view(), fast.data());
    EXPECT_EQ(scalar(all), fast);

    // The highest visible V is 254, so adding one does not wrap. Together the two passes cover all
    // 65,536 pairs.
    for (auto& b : all.v) b = static_cast<std::uint8_t>(b + 1);  // the odd V values
    i420_to_rgba(all.view(), fast.data());
    EXPECT_EQ(scalar(all), fast);

    Planes hd(1920, 1080, 64);  // decoder-like strides: 1984 / 1024
    // The padding is randomised as well, so the two paths would most likely differ if just one of
    // them read it.
    for (auto* plane : {&hd.y, &hd.u, &hd.v})
        for (auto& b : *plane) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> out(1920u * 1080u * 4);
    i420_to_rgba(hd.view(), out.data());
    EXPECT_EQ(scalar(hd), out);
}

}  // namespace
}  // namespace core::record
