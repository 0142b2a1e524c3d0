// What changed between two pictures: the decoder's tile comparison in the shared block, the
// rectangles the sink reads back, the parts it converts, and the picture put together from them
// matching the whole pictures pixel for pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/record/decode/decoder_wire.hpp"
#include "core/record/decode/picture_tiles.hpp"
#include "core/record/i420.hpp"
#include "core/record/video_sink.hpp"
#include "tests/record/encoder/h264_test_encoder.hpp"

namespace core::record {
namespace {

using testsupport::I420Picture;

// The view only borrows the picture's planes, so the picture must outlive it. Chroma strides round
// up: a width of 5 gives 3 chroma samples a row.
I420View view_of(const I420Picture& p) {
    return I420View{p.y.data(), p.u.data(), p.v.data(), p.width, (p.width + 1) / 2,
                    static_cast<std::uint32_t>(p.width), static_cast<std::uint32_t>(p.height)};
}

// Planes follow one another as Y, U, V with no padding, the layout store_changed_tiles is expected
// to leave in its packed buffer. A 100 x 70 picture takes 7000 + 1750 + 1750 = 10500 bytes.
std::vector<std::uint8_t> packed_bytes(const I420Picture& p) {
    std::vector<std::uint8_t> out(p.y);
    out.insert(out.end(), p.u.begin(), p.u.end());
    out.insert(out.end(), p.v.begin(), p.v.end());
    return out;
}

// Pairs are (column, row), listed row by row. Bits outside the grid are not looked at, so stale
// marks there would go unnoticed.
std::vector<std::pair<std::uint32_t, std::uint32_t>> marked(std::span<const std::uint8_t> map, TileGrid g) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (std::uint32_t r = 0; r < g.rows; ++r)
        for (std::uint32_t c = 0; c < g.columns; ++c)
            if (tile_marked(map, c, r)) out.emplace_back(c, r);
    return out;
}

// One changed sample in one plane, at the place given (in that plane's own samples), marks the one
// tile that holds it, the partial tiles at the right and bottom edges included.
TEST(PictureTiles, OnlyTheTilesThatDifferAreWrittenAndMarked) {
    // A tile covers 32 x 32 luma samples but 16 x 16 in each chroma plane. Luma (99, 69) falls in
    // tile (99 / 32, 69 / 32) = (3, 2), and V (49, 34) in (49 / 16, 34 / 16), the same tile.
    struct Case {
        const char* name;
        char plane;
        int x, y;
        std::uint32_t column, row;
    } cases[] = {
        {"luma, first tile", 'y', 0, 0, 0, 0},
        {"luma, inside", 'y', 40, 5, 1, 0},
        {"luma, partial corner", 'y', 99, 69, 3, 2},
        {"U only", 'u', 17, 3, 1, 0},
        {"V only, partial corner", 'v', 49, 34, 3, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const I420Picture before = testsupport::pattern_picture(100, 70, 1);
        I420Picture after = before;
        auto& plane = c.plane == 'y' ? after.y : c.plane == 'u' ? after.u : after.v;
        const int stride = c.plane == 'y' ? after.width : (after.width + 1) / 2;
        // Flipping one bit changes the sample whatever its value was, so the two pictures are sure
        // to differ in exactly one place.
        plane[static_cast<std::size_t>(c.y * stride + c.x)] ^= 0x40;

        std::vector<std::uint8_t> packed(packed_bytes(before).size());
        // The map starts with every bit set, so the single mark expected later also shows that old
        // marks are cleared.
        std::vector<std::uint8_t> map(kTileMapBytes, 0xFF);
        // The buffer holds no earlier picture yet, so the last argument is true and all tiles
        // count as changed: 100 / 32 and 70 / 32 round up to 4 and 3.
        EXPECT_EQ(store_changed_tiles(view_of(before), packed, map, true), 12u);  // 4 x 3 tiles
        EXPECT_EQ(packed, packed_bytes(before));
        // This compares against what the call before left in packed. The equality check after it
        // shows that the one differing tile was also copied in, which is why the same picture then
        // gives 0.
        EXPECT_EQ(store_changed_tiles(view_of(after), packed, map, false), 1u);
        EXPECT_EQ(packed, packed_bytes(after));
        const auto got = marked(map, tile_grid(100, 70));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], std::make_pair(c.column, c.row));
        EXPECT_EQ(store_changed_tiles(view_of(after), packed, map, false), 0u);  // the same again
        EXPECT_TRUE(marked(map, tile_grid(100, 70)).empty());
    }
}

TEST(PictureTiles, MarkedTilesBecomeFewRectanglesInsideThePicture) {
    // Expected rectangles are in pixels, ordered by y and then x. Tile (3, 2) of a 100 x 70
    // picture starts at (96, 64), leaving 4 x 6 pixels. With at most one rectangle allowed, tiles
    // 0 to 2 both ways merge into 3 * 32 = 96 pixels a side, unmarked tiles included.
    struct Case {
        const char* name;
        std::uint32_t width, height;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> tiles;
        std::size_t most;
        std::vector<PixelRect> rects;
    } cases[] = {
        {"none", 1920, 1080, {}, 32, {}},
        {"one", 1920, 1080, {{2, 3}}, 32, {{64, 96, 32, 32}}},
        {"a run", 1920, 1080, {{2, 3}, {3, 3}, {4, 3}}, 32, {{64, 96, 96, 32}}},
        {"a block", 1920, 1080, {{2, 3}, {3, 3}, {2, 4}, {3, 4}}, 32, {{64, 96, 64, 64}}},
        {"apart", 1920, 1080, {{0, 0}, {40, 20}}, 32, {{0, 0, 32, 32}, {1280, 640, 32, 32}}},
        {"edge tiles clipped", 100, 70, {{3, 2}}, 32, {{96, 64, 4, 6}}},
        {"past the most: bounding boxes", 1920, 1080, {{0, 0}, {2, 0}, {0, 2}}, 1, {{0, 0, 96, 96}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> map(kTileMapBytes, 0);
        for (auto [col, row] : c.tiles) {
            // Each map row is kMaxTileColumns bits long whatever the picture's width, and bits
            // fill a byte from the lowest up: tile (2, 0) is bit 2 of byte 0, value 4.
            const std::size_t bit = std::size_t{row} * kMaxTileColumns + col;
            map[bit / 8] = static_cast<std::uint8_t>(map[bit / 8] | 1u << (bit % 8));
        }
        auto got = marked_rects(map, c.width, c.height, c.most);
        // Sorting by place keeps the test independent of the order in which marked_rects returns
        // its rectangles.
        auto by_place = [](const PixelRect& a, const PixelRect& b) { return std::tie(a.y, a.x) < std::tie(b.y, b.x); };
        std::sort(got.begin(), got.end(), by_place);
        EXPECT_EQ(got, c.rects);
    }
    // Every tile of a full HD picture: one rectangle, the picture.
    std::vector<std::uint8_t> all(kTileMapBytes, 0);
    // 1080 lines make 34 tile rows, which would reach 1088, so the single rectangle must be
    // clipped at the bottom edge.
    const I420Picture p = testsupport::pattern_picture(1920, 1080, 0);
    std::vector<std::uint8_t> packed(packed_bytes(p).size());
    store_changed_tiles(view_of(p), packed, all, true);
    EXPECT_EQ(marked_rects(all, 1920, 1080), (std::vector<PixelRect>{{0, 0, 1920, 1080}}));
}

// A rectangle converted alone gives the bytes the whole picture's conversion has there.
TEST(PictureTiles, APartConvertsToTheWholePicturesBytes) {
    const I420Picture p = testsupport::pattern_picture(100, 70, 3);
    const auto whole = convert_to_rgba(view_of(p));
    // The whole picture, an inner block and the clipped corner tile.
    for (const PixelRect r : {PixelRect{0, 0, 100, 70}, PixelRect{32, 32, 64, 32}, PixelRect{96, 64, 4, 6}}) {
        const auto part = convert_rect(view_of(p), r);
        // Rows of the part are packed at the rectangle's own width. The size must hold before the
        // comparison below reads that many bytes.
        ASSERT_EQ(part.size(), static_cast<std::size_t>(r.area()) * 4);
        // Rows are compared one at a time because the whole picture's rows are 100 pixels apart.
        // For the rectangle at (32, 32), row 0 starts at byte (32 * 100 + 32) * 4 = 12928.
        for (std::uint32_t y = 0; y < r.height; ++y)
            EXPECT_EQ(0, std::memcmp(part.data() + std::size_t{y} * r.width * 4,
                                     whole.data() + ((std::size_t{r.y} + y) * 100 + r.x) * 4, std::size_t{r.width} * 4))
                << r.x << "," << r.y << " row " << y;
    }
}

// A desk-like picture: flat, with a growing line of "characters", each picture encoded and
// decoded by the sink's own decoder process in the parts form.
struct Typed {
    // Kept in encoding order and to be pushed in that order, since a coded picture may build on
    // the ones before it.
    std::vector<std::vector<std::uint8_t>> units;
};

// The picture is kept between rounds, so characters pile up. Each state is encoded repeats times,
// giving pictures * repeats units. Nothing checks bounds: the picture must be at least 56 high and
// 12 * pictures + 12 wide.
Typed typing_stream(int w, int h, int pictures, int repeats) {
    testsupport::H264TestEncoder enc(w, h, 6'000'000, 10);
    Typed t;
    I420Picture pic = testsupport::flat_picture(w, h, testsupport::kWhite);
    for (int i = 0; i < pictures; ++i) {
        // Each character is 8 x 16 dark luma samples, 12 apart. The second covers x 28 to 35 and
        // so crosses the tile edge at 32, changing two tiles at once.
        for (int y = 40; y < 56; ++y)
            for (int x = 16 + i * 12; x < 24 + i * 12; ++x) pic.y[static_cast<std::size_t>(y * w + x)] = 16;
        for (int k = 0; k < repeats; ++k) t.units.push_back(enc.encode(pic, false));
    }
    return t;
}

TEST(PictureTiles, PartsFromTheDecoderProcessPutTogetherTheWholePictures) {
    const int w = 320, h = 192;
    const Typed stream = typing_stream(w, h, 6, 3);

    // Declared before the sink whose callback writes to it by reference, so it is destroyed after
    // that sink; updates below follows the same rule.
    std::vector<RgbaFrame> whole;
    auto here_shared = std::make_shared<VideoShared>();
    VideoSink here = VideoSink::with_decoder(
        in_process_decoder().value(), here_shared,
        std::make_shared<const FrameCallback>([&](RgbaFrame f) { whole.push_back(std::move(f)); }));

    std::vector<PictureUpdate> updates;
    auto there_shared = std::make_shared<VideoShared>();
    // Starting a process can fail, so the result is checked before it is dereferenced and moved
    // into the sink.
    auto process = DecoderProcess::start();
    ASSERT_TRUE(process) << process.error().to_string();
    VideoSink there = VideoSink::with_decoder(std::move(*process), there_shared,
                                              std::make_shared<const FrameCallback>(FrameCallback::for_parts(
                                                  [&](PictureUpdate u) {
                                                      updates.push_back(std::move(u));
                                                      return true;
                                                  })));
    // Both sinks get the same units in the same order, so entry i of one result list can be held
    // against entry i of the other.
    for (const auto& u : stream.units) {
        here.push(u);
        there.push(u);
    }
    ASSERT_EQ(whole.size(), stream.units.size());
    ASSERT_EQ(updates.size(), whole.size());
    EXPECT_EQ(there_shared->frames_decoded.load(), here_shared->frames_decoded.load());

    // The canvas carries its pixels from one update to the next, so updates must be applied in
    // order with none left out.
    PictureCanvas canvas;
    // Of the 18 units, 12 repeat the picture before them. The check below asks for only 2
    // unchanged ones, because lossy coding may still alter pixels when the source stays the same.
    std::size_t unchanged = 0;
    std::uint64_t patch_pixels = 0;
    for (std::size_t i = 0; i < updates.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(updates[i].whole(), i == 0);
        if (updates[i].patches.empty()) ++unchanged;
        // The first update is the whole picture and would swamp the sum, so it is skipped. This
        // has to be read before apply, which takes the update by move.
        if (i > 0) patch_pixels += updates[i].patch_bytes() / 4;
        ASSERT_TRUE(canvas.apply(std::move(updates[i])));
        ASSERT_EQ(canvas.frame().width, whole[i].width);
        EXPECT_TRUE(canvas.frame().pixels == whole[i].pixels);
    }
    // A picture the same as the one before changes nothing; a few characters change a little.
    EXPECT_GE(unchanged, 2u);
    // On average a patch must stay under a quarter of the picture: 61440 pixels * 17 updates / 4 =
    // 261120.
    EXPECT_LT(patch_pixels, std::uint64_t{w} * h * (updates.size() - 1) / 4);
}

}  // namespace
}  // namespace core::record
