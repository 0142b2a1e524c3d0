/*
 * Builds small PNGs in memory with libpng and checks what the brand logo decoder makes of them. A
 * PngSpec goes through make_png into bytes, the decoder turns those into RGBA, and the result is
 * compared byte for byte with pixels worked out by hand. The refusal tests start from a fixture
 * that does decode and damage it at places found by chunk_offset, or claim a size over the limit.
 * The last test takes the same road from a Brand's base64 text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <png.h>

#include "app/brand/brand.hpp"
#include "base/base64.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// What a fixture PNG holds: raw rows as libpng takes them for the given type and depth.
struct PngSpec {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    int bit_depth = 8;
    int color_type = PNG_COLOR_TYPE_RGB;
    bool interlaced = false;
    // One entry per row, already packed to the bit depth. libpng reads as many bytes as the header
    // implies, not as many as a vector holds, so there must be `height` rows, each long enough for
    // `width`.
    std::vector<Bytes> rows;
    std::vector<png_color> palette;
    Bytes trns_alpha;                     // palette transparency
    std::optional<png_color_16> trns;     // grey or RGB transparency
    std::optional<double> gamma;
    // Stops after the chunks before the image data, so a spec can claim a huge size without any
    // rows.
    bool header_only = false;
};

// libpng hands back the pointer given to png_set_write_fn, here make_png's output vector, and each
// piece is appended to it.
void write_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}
// Memory needs no flush, but with a null callback libpng would use its default one, which takes
// the I/O pointer for a FILE.
void flush_nothing(png_structp) {}

// Takes the spec by value because libpng wants non-const pointers to the rows and palette. Empty
// bytes mean that libpng refused the spec.
Bytes make_png(PngSpec spec) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // No error handler was given, so a libpng error in the calls below jumps back here and ends in
    // the empty result.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, write_bytes, flush_nothing);
    // libpng applies its default limit of a million rows or columns when writing too; without this
    // the 1,100,000-row strip could not be made.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.color_type,
                 spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!spec.palette.empty()) png_set_PLTE(png, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
    // A tRNS chunk holds either alpha values for palette entries or one transparent colour. The
    // palette form wins if a spec sets both, and entries beyond the given alphas stay opaque.
    if (!spec.trns_alpha.empty()) {
        png_set_tRNS(png, info, spec.trns_alpha.data(), static_cast<int>(spec.trns_alpha.size()), nullptr);
    } else if (spec.trns) {
        png_set_tRNS(png, info, nullptr, 0, &*spec.trns);
    }
    if (spec.gamma) png_set_gAMA(png, info, *spec.gamma);
    png_write_info(png, info);
    if (!spec.header_only) {
        std::vector<png_bytep> rows;
        for (auto& r : spec.rows) rows.push_back(r.data());
        png_write_image(png, rows.data());
        png_write_end(png, nullptr);
    }
    png_destroy_write_struct(&png, &info);
    return out;
}

Bytes rgba(std::initializer_list<std::array<std::uint8_t, 4>> pixels) {
    Bytes out;
    for (const auto& p : pixels) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Offset of a chunk's type field.
std::size_t chunk_offset(const Bytes& png, const char* type) {
    // The search starts after the 8-byte signature, so 0 is free to mean that the type was not
    // found. It compares raw bytes and the first match wins.
    for (std::size_t i = 8; i + 4 <= png.size(); ++i) {
        if (std::memcmp(png.data() + i, type, 4) == 0) return i;
    }
    return 0;
}

// Nine pixels a side reach one past Adam7's 8 x 8 pattern. Blue is x + y * 9, which runs from 0 to
// 80 without a repeat, so a pixel put in the wrong place shows up.
PngSpec interlaced_rgb() {
    PngSpec s{.width = 9, .height = 9, .color_type = PNG_COLOR_TYPE_RGB, .interlaced = true};
    for (std::uint32_t y = 0; y < 9; ++y) {
        Bytes row;
        for (std::uint32_t x = 0; x < 9; ++x) {
            row.push_back(static_cast<std::uint8_t>(x * 20));
            row.push_back(static_cast<std::uint8_t>(y * 20));
            row.push_back(static_cast<std::uint8_t>(x + y * 9));
        }
        s.rows.push_back(row);
    }
    return s;
}

TEST(DecodeLogoPng, ExactPixelsForEveryKind) {
    struct Case {
        const char* name;
        PngSpec spec;
        Bytes expected;
    };
    Bytes interlaced_expected;
    // Same formula as interlaced_rgb, row by row from the top, with the opaque alpha the decoder
    // has to add.
    for (std::uint32_t y = 0; y < 9; ++y) {
        for (std::uint32_t x = 0; x < 9; ++x) {
            interlaced_expected.insert(interlaced_expected.end(),
                                       {static_cast<std::uint8_t>(x * 20), static_cast<std::uint8_t>(y * 20),
                                        static_cast<std::uint8_t>(x + y * 9), 255});
        }
    }
    // Low-depth samples are packed from the high bit down. 0xA0 starts with bits 101, giving
    // white, black, white; 0x1B is 00 01 10 11, and 2-bit grey scales by 85 to 0, 85, 170, 255. In
    // the palette case 0x19 is 00 01 10 01, so entries 0, 1, 2, 1 get alphas 0, 128, 255, 128.
    const Case cases[] = {
        {"1-bit grey",
         {.width = 3, .height = 2, .bit_depth = 1, .color_type = PNG_COLOR_TYPE_GRAY, .rows = {{0xA0}, {0x60}}},
         rgba({{255, 255, 255, 255}, {0, 0, 0, 255}, {255, 255, 255, 255},
               {0, 0, 0, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}})},
        {"2-bit grey",
         {.width = 4, .bit_depth = 2, .color_type = PNG_COLOR_TYPE_GRAY, .rows = {{0x1B}}},
         rgba({{0, 0, 0, 255}, {85, 85, 85, 255}, {170, 170, 170, 255}, {255, 255, 255, 255}})},
        {"grey with alpha",
         {.width = 2, .color_type = PNG_COLOR_TYPE_GRAY_ALPHA, .rows = {{10, 20, 200, 0}}},
         rgba({{10, 10, 10, 20}, {200, 200, 200, 0}})},
        {"palette with transparency",
         {.width = 4, .bit_depth = 2, .color_type = PNG_COLOR_TYPE_PALETTE, .rows = {{0x19}},
          .palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}, .trns_alpha = {0, 128}},
         rgba({{255, 0, 0, 0}, {0, 255, 0, 128}, {0, 0, 255, 255}, {0, 255, 0, 128}})},
        {"palette without transparency",
         {.width = 2, .bit_depth = 8, .color_type = PNG_COLOR_TYPE_PALETTE, .rows = {{1, 0}},
          .palette = {{1, 2, 3}, {4, 5, 6}}},
         rgba({{4, 5, 6, 255}, {1, 2, 3, 255}})},
        // 16-bit channels are cut, not rounded (0x12ab rounds to 0x13), and gamma is not applied.
        {"16-bit RGBA with gamma",
         {.width = 1, .bit_depth = 16, .color_type = PNG_COLOR_TYPE_RGB_ALPHA,
          .rows = {{0x12, 0xab, 0xff, 0x00, 0x00, 0x80, 0x80, 0x01}}, .gamma = 1.0},
         rgba({{0x12, 0xff, 0x00, 0x80}})},
        {"16-bit grey with transparency",
         {.width = 2, .bit_depth = 16, .color_type = PNG_COLOR_TYPE_GRAY, .rows = {{0x12, 0x34, 0xab, 0xcd}},
          .trns = png_color_16{0, 0, 0, 0, 0x1234}},
         rgba({{0x12, 0x12, 0x12, 0}, {0xab, 0xab, 0xab, 255}})},
        {"RGB with transparency",
         {.width = 2, .color_type = PNG_COLOR_TYPE_RGB, .rows = {{1, 2, 3, 4, 5, 6}},
          .trns = png_color_16{0, 4, 5, 6, 0}},
         rgba({{1, 2, 3, 255}, {4, 5, 6, 0}})},
        {"RGB with gamma 1/2.2",
         {.width = 1, .color_type = PNG_COLOR_TYPE_RGB, .rows = {{100, 150, 200}}, .gamma = 1 / 2.2},
         rgba({{100, 150, 200, 255}})},
        {"interlaced RGB", interlaced_rgb(), interlaced_expected},
    };
    for (const auto& c : cases) {
        const auto png = make_png(c.spec);
        // Tells a fixture that could not be written from a picture the decoder refused.
        ASSERT_FALSE(png.empty()) << c.name;
        const auto image = app::brand::decode_logo_png(png);
        ASSERT_TRUE(image) << c.name;
        EXPECT_EQ(image->width, c.spec.width) << c.name;
        EXPECT_EQ(image->height, c.spec.height) << c.name;
        EXPECT_EQ(image->rgba, c.expected) << c.name;
    }
}

TEST(DecodeLogoPng, BrokenInputGivesNoPicture) {
    const auto good = make_png(interlaced_rgb());
    // The undamaged picture must decode, or the refusals below would prove nothing about the
    // damage.
    ASSERT_TRUE(app::brand::decode_logo_png(good));

    const std::size_t idat = chunk_offset(good, "IDAT");
    const std::size_t ihdr = chunk_offset(good, "IHDR");
    ASSERT_TRUE(idat > 0 && ihdr > 0);
    auto bad_data_crc = good;
    // The type takes four bytes, so this flips a bit in the third data byte while the stored CRC
    // keeps its old value.
    bad_data_crc.at(idat + 6) ^= 0x01;
    auto bad_header_crc = good;
    // Skips the type and the 13 bytes of IHDR data: the header's values stay right and only the
    // checksum is wrong.
    bad_header_crc.at(ihdr + 4 + 13) ^= 0x01;  // first CRC byte
    const Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    const Bytes signature_only(good.begin(), good.begin() + 8);
    // Would decode to 20000 * 20000 * 4 = 1,600,000,000 bytes, far over 64 MiB.
    const auto huge = make_png({.width = 20000, .height = 20000, .color_type = PNG_COLOR_TYPE_RGB_ALPHA,
                                .header_only = true});
    ASSERT_FALSE(huge.empty());
    const Bytes not_png{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0};

    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"bad data CRC", bad_data_crc},     {"bad header CRC", bad_header_crc}, {"truncated", truncated},
        {"signature only", signature_only}, {"20000 x 20000", huge},            {"not a PNG", not_png},
        {"empty", {}},
    };
    for (const auto& c : cases) EXPECT_FALSE(app::brand::decode_logo_png(c.bytes)) << c.name;
}

TEST(DecodeLogoPng, MemoryLimitIs64MiBOfPixels) {
    // 1-bit grey keeps the file small; the picture is still width * height * 4 bytes once decoded.
    auto spec = [](std::uint32_t w, std::uint32_t h) {
        PngSpec s{.width = w, .height = h, .bit_depth = 1, .color_type = PNG_COLOR_TYPE_GRAY};
        // Row length is rounded up to whole bytes, so 4097 pixels take 513. 0x80 makes the first
        // pixel of every eight white and the other seven black.
        s.rows.assign(h, Bytes((w + 7) / 8, 0x80));
        return s;
    };
    const auto at_limit = app::brand::decode_logo_png(make_png(spec(4096, 4096)));
    ASSERT_TRUE(at_limit);
    // 4096 * 4096 * 4 is 67,108,864 bytes, exactly the limit, which is still allowed. Offsets 0
    // and 4 are the red bytes of the first two pixels, one white and one black.
    EXPECT_EQ(at_limit->rgba.size(), 64u * 1024 * 1024);
    EXPECT_EQ(at_limit->rgba[0], 255);
    EXPECT_EQ(at_limit->rgba[4], 0);
    // One more column adds 4096 * 4 = 16,384 bytes and must tip it over.
    EXPECT_FALSE(app::brand::decode_logo_png(make_png(spec(4097, 4096))));
    // Taller than libpng's default million rows, yet far below the limit.
    const auto strip = app::brand::decode_logo_png(make_png(spec(1, 1'100'000)));
    ASSERT_TRUE(strip);
    EXPECT_EQ(strip->height, 1'100'000u);
}

TEST(DecodeLogoPng, BrandLogoThroughBase64) {
    const auto png = make_png({.width = 1, .color_type = PNG_COLOR_TYPE_RGB, .rows = {{9, 8, 7}}});
    app::brand::Brand brand;
    // A brand without a logo gives no picture.
    EXPECT_FALSE(app::brand::decode_brand_logo(brand));
    brand.logo_png = base::b64_encode_padded(png);
    const auto image = app::brand::decode_brand_logo(brand);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->rgba, rgba({{9, 8, 7, 255}}));
    brand.logo_png = "not base64!";
    EXPECT_FALSE(app::brand::decode_brand_logo(brand));
    // Valid base64 this time, but the three bytes inside are no PNG, so the refusal has to come
    // after the base64 step.
    brand.logo_png = base::b64_encode_padded(Bytes{1, 2, 3});
    EXPECT_FALSE(app::brand::decode_brand_logo(brand));
}

}  // namespace
