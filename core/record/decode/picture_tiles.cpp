/*
 * Compares a new I420 picture with the packed copy of the one before, updates that copy and turns
 * the changes into rectangles. store_changed_tiles works one tile row at a time: it marks
 * differing tiles in a bit map, then copies the marked ones, so the comparison still sees the old
 * bytes. marked_rects later reads the same map and joins tiles into rectangles, more coarsely when
 * there are too many. Both sides share the map's layout, whose row length is fixed by
 * kMaxTileColumns and not by the picture's width.
 */
#include "core/record/decode/picture_tiles.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace core::record {
namespace {

// Half the luma side, so a tile has the same column and row number in each of the three planes.
constexpr std::uint32_t kChromaTileSide = kTileSide / 2;

// Plane pointers into the caller's buffer, which owns the memory.
struct Packed {
    std::uint8_t* y;
    std::uint8_t* u;
    std::uint8_t* v;
    std::size_t y_stride, uv_stride, uv_rows;
};

// Odd sides round up for chroma: a 5 x 3 picture has 15 luma bytes, then U at 15 and V at 21 with
// 3 x 2 bytes each, 27 in total. The area's size is not checked here; store_changed_tiles does
// that before it reads or writes a plane.
Packed packed_planes(std::span<std::uint8_t> area, std::uint32_t width, std::uint32_t height) {
    const std::size_t y_stride = width, uv_stride = (std::size_t{width} + 1) / 2, uv_rows = (std::size_t{height} + 1) / 2;
    std::uint8_t* y = area.data();
    std::uint8_t* u = y + y_stride * height;
    return {y, u, u + uv_stride * uv_rows, y_stride, uv_stride, uv_rows};
}

// Bits count from the lowest of each byte: bit 10 is mask 4 in byte 1. tile_marked has to use the
// same formula.
void mark(std::span<std::uint8_t> map, std::uint32_t column, std::uint32_t row) {
    const std::size_t bit = std::size_t{row} * kMaxTileColumns + column;
    map[bit / 8] = static_cast<std::uint8_t>(map[bit / 8] | (1u << (bit % 8)));
}

// Marks the tiles of one row whose bytes differ; `side` is the tile's width in this plane.
void mark_differing(const std::uint8_t* now, const std::uint8_t* before, std::size_t row_bytes, std::uint32_t side,
                    std::span<std::uint8_t> map, std::uint32_t tile_row) {
    // An unchanged row is settled by one comparison, without a walk over its tiles.
    if (std::memcmp(now, before, row_bytes) == 0) return;
    for (std::size_t x = 0, column = 0; x < row_bytes; x += side, ++column) {
        const auto c = static_cast<std::uint32_t>(column);
        // An earlier pixel row or another plane has marked this tile already, so comparing it
        // again would add nothing.
        if (tile_marked(map, c, tile_row)) continue;
        // The last tile may be narrower: a 70 byte luma row splits into 32, 32 and 6, its 35 byte
        // chroma row into 16, 16 and 3, which gives three columns both times.
        const std::size_t n = std::min<std::size_t>(side, row_bytes - x);
        if (std::memcmp(now + x, before + x, n) != 0) mark(map, c, tile_row);
    }
}

// Copies `bytes` bytes from column `x` of the rows from `first` up to but not including `last`.
// Source and target keep their own strides, because the source rows may be padded.
void copy_rows(std::uint8_t* to, std::size_t to_stride, const std::uint8_t* from, int from_stride, std::size_t x,
               std::size_t bytes, std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r)
        std::memcpy(to + r * to_stride + x, from + r * static_cast<std::size_t>(from_stride) + x, bytes);
}

// Copies the marked tiles of one tile row into the stored picture.
void copy_marked(const I420View& pic, const Packed& out, std::span<const std::uint8_t> map, std::uint32_t tile_row,
                 std::uint32_t columns) {
    // The last tile row is cut at the picture's edge: with height 50, row 1 covers luma rows 32 to
    // 49 and chroma rows 16 to 24.
    const std::size_t y0 = std::size_t{tile_row} * kTileSide, y1 = std::min<std::size_t>(pic.height, y0 + kTileSide);
    const std::size_t c0 = std::size_t{tile_row} * kChromaTileSide,
                      c1 = std::min<std::size_t>(out.uv_rows, c0 + kChromaTileSide);
    for (std::uint32_t c = 0; c < columns; ++c) {
        if (!tile_marked(map, c, tile_row)) continue;
        // Neighbouring marked tiles go in one copy.
        std::uint32_t end = c + 1;
        while (end < columns && tile_marked(map, end, tile_row)) ++end;
        // With width 70 and columns 1 and 2 marked, x is 32 and bytes is min(70, 96) - 32 = 38;
        // the chroma copy starts at 16 and takes 19.
        const std::size_t x = std::size_t{c} * kTileSide, bytes = std::min<std::size_t>(out.y_stride, std::size_t{end} * kTileSide) - x;
        const std::size_t cx = std::size_t{c} * kChromaTileSide,
                          cbytes = std::min<std::size_t>(out.uv_stride, std::size_t{end} * kChromaTileSide) - cx;
        copy_rows(out.y, out.y_stride, pic.y, pic.y_stride, x, bytes, y0, y1);
        copy_rows(out.u, out.uv_stride, pic.u, pic.uv_stride, cx, cbytes, c0, c1);
        copy_rows(out.v, out.uv_stride, pic.v, pic.uv_stride, cx, cbytes, c0, c1);
        // The loop's own increment then lands on `end`, the first column not copied.
        c = end - 1;
    }
}

// The runs of marked tiles of each tile row (or one span per row from its first marked tile to its
// last), a run under one with the same columns merged into it.
std::vector<PixelRect> runs(std::span<const std::uint8_t> map, TileGrid grid, std::uint32_t width,
                            std::uint32_t height, bool one_per_row) {
    std::vector<PixelRect> done;  // rectangles that ended
    std::vector<PixelRect> open;  // rectangles that reach the bottom of the row before
    for (std::uint32_t r = 0; r < grid.rows; ++r) {
        std::vector<PixelRect> next;
        const std::uint32_t y = r * kTileSide, h = std::min(kTileSide, height - y);
        for (std::uint32_t c = 0; c < grid.columns; ++c) {
            if (!tile_marked(map, c, r)) continue;
            std::uint32_t end = c + 1;
            // With one_per_row the search goes on past gaps to the last marked tile, so unmarked
            // tiles in between become part of the span.
            for (std::uint32_t k = c + 1; k < grid.columns; ++k) {
                if (tile_marked(map, k, r)) end = k + 1;
                else if (!one_per_row) break;
            }
            const PixelRect run{c * kTileSide, y, std::min(end * kTileSide, width) - c * kTileSide, h};
            // Only an exact match of left edge and width may grow, so the result covers no tile
            // outside the runs. In a 64 x 64 picture with column 1 marked in both rows, {32, 0,
            // 32, 32} grows to {32, 0, 32, 64}.
            const auto above = std::find_if(open.begin(), open.end(),
                                            [&](const PixelRect& a) { return a.x == run.x && a.width == run.width; });
            if (above != open.end()) {
                PixelRect grown = *above;
                grown.height += run.height;
                // Whatever is still in `open` after this row had no run to continue it and is
                // moved to `done`.
                open.erase(above);
                next.push_back(grown);
            } else {
                next.push_back(run);
            }
            c = end - 1;
        }
        done.insert(done.end(), open.begin(), open.end());
        open = std::move(next);
    }
    // Rectangles that reach the last tile row have no later row to end them.
    done.insert(done.end(), open.begin(), open.end());
    return done;
}

// Merges neighbours (in top-to-bottom order) whose bounding box wastes the least, until `most`.
void merge_down_to(std::vector<PixelRect>& rects, std::size_t most) {
    // Sorting puts rectangles that lie near each other side by side, as only adjacent entries are
    // tried as pairs.
    std::sort(rects.begin(), rects.end(), [](const PixelRect& a, const PixelRect& b) {
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    // A limit of 0 acts as 1, which also guarantees that a pair exists whenever the loop runs.
    while (rects.size() > std::max<std::size_t>(most, 1)) {
        std::size_t best = 0;
        std::uint64_t best_waste = std::numeric_limits<std::uint64_t>::max();
        for (std::size_t i = 0; i + 1 < rects.size(); ++i) {
            const std::uint64_t merged = bounding(rects[i], rects[i + 1]).area();
            // Waste is the area of the box that neither rectangle accounts for: two 32 x 32 tiles
            // with one tile between them give 96 * 32 - 2048 = 1024. Boxes from earlier merges can
            // overlap, so the sum can exceed the box; the min keeps the unsigned subtraction from
            // wrapping.
            const std::uint64_t waste = merged - std::min(merged, rects[i].area() + rects[i + 1].area());
            if (waste < best_waste) {
                best_waste = waste;
                best = i;
            }
        }
        // The box keeps the top of the first of the pair, so the list stays ordered by y without
        // another sort.
        rects[best] = bounding(rects[best], rects[best + 1]);
        rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
}

}  // namespace

// An empty rectangle is skipped before the minimum is taken, or its default position 0, 0 would
// pull the box to the corner.
PixelRect bounding(const PixelRect& a, const PixelRect& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    const std::uint32_t x = std::min(a.x, b.x), y = std::min(a.y, b.y);
    return {x, y, std::max(a.right(), b.right()) - x, std::max(a.bottom(), b.bottom()) - y};
}

// Rounds up, so width 70 gives 3 columns and 0 gives none. Limiting the side first keeps the
// addition from overflowing and the columns within a map row.
TileGrid tile_grid(std::uint32_t width, std::uint32_t height) {
    return {(std::min(width, kMaxPictureSide) + kTileSide - 1) / kTileSide,
            (std::min(height, kMaxPictureSide) + kTileSide - 1) / kTileSide};
}

// A tile beyond the end of the map reads as unmarked.
bool tile_marked(std::span<const std::uint8_t> map, std::uint32_t column, std::uint32_t row) {
    const std::size_t bit = std::size_t{row} * kMaxTileColumns + column;
    return bit / 8 < map.size() && (map[bit / 8] >> (bit % 8) & 1u) != 0;
}

// On a map too small, an empty picture or a packed area too small it returns 0 and leaves map and
// picture as they were, so 0 does not by itself tell that the pictures are equal.
std::uint32_t store_changed_tiles(const I420View& picture, std::span<std::uint8_t> packed, std::span<std::uint8_t> map,
                                  bool whole) {
    const TileGrid grid = tile_grid(picture.width, picture.height);
    if (map.size() < kTileMapBytes || grid.columns == 0 || grid.rows == 0) return 0;
    const Packed out = packed_planes(packed, picture.width, picture.height);
    if (packed.size() < out.y_stride * picture.height + 2 * out.uv_stride * out.uv_rows) return 0;
    // Old marks have to go first, since mark_differing skips tiles that are already marked and
    // would leave them counted as changed.
    std::memset(map.data(), 0, kTileMapBytes);
    std::uint32_t marked = 0;
    for (std::uint32_t r = 0; r < grid.rows; ++r) {
        // The stored bytes are not read in this case, so they need not hold an earlier picture.
        if (whole) {
            for (std::uint32_t c = 0; c < grid.columns; ++c) mark(map, c, r);
        } else {
            const std::size_t y0 = std::size_t{r} * kTileSide, y1 = std::min<std::size_t>(picture.height, y0 + kTileSide);
            for (std::size_t y = y0; y < y1; ++y)
                mark_differing(picture.y + y * static_cast<std::size_t>(picture.y_stride), out.y + y * out.y_stride,
                               out.y_stride, kTileSide, map, r);
            // A difference in chroma alone also marks the tile, and copy_marked then writes its
            // luma too.
            const std::size_t c0 = std::size_t{r} * kChromaTileSide,
                              c1 = std::min<std::size_t>(out.uv_rows, c0 + kChromaTileSide);
            for (std::size_t y = c0; y < c1; ++y) {
                const std::size_t from = y * static_cast<std::size_t>(picture.uv_stride);
                mark_differing(picture.u + from, out.u + y * out.uv_stride, out.uv_stride, kChromaTileSide, map, r);
                mark_differing(picture.v + from, out.v + y * out.uv_stride, out.uv_stride, kChromaTileSide, map, r);
            }
        }
        copy_marked(picture, out, map, r, grid.columns);
        for (std::uint32_t c = 0; c < grid.columns; ++c) marked += tile_marked(map, c, r) ? 1 : 0;
    }
    return marked;
}

std::vector<PixelRect> marked_rects(std::span<const std::uint8_t> map, std::uint32_t width, std::uint32_t height,
                                    std::size_t most) {
    const TileGrid grid = tile_grid(width, height);
    if (map.size() < kTileMapBytes || grid.columns == 0 || grid.rows == 0) return {};
    // Exact runs come first, then one span per tile row, then merged boxes; each step may cover
    // more unchanged pixels. The second can still exceed the default limit of 32: a height of 1080
    // has 34 tile rows.
    std::vector<PixelRect> rects = runs(map, grid, width, height, false);
    if (rects.size() > most) rects = runs(map, grid, width, height, true);
    if (rects.size() > most) merge_down_to(rects, most);
    return rects;
}

}  // namespace core::record
