#pragma once
// Which parts of a picture changed against the one before: the decoder compares each new picture
// with the previous one, tile by tile, in the shared block, writes only the tiles that differ and
// marks them in the block's tile map; the sink reads the map back as a few rectangles.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/record/decode/i420_view.hpp"

namespace core::record {

// A rectangle of a picture, in pixels.
struct PixelRect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    std::uint32_t right() const { return x + width; }
    std::uint32_t bottom() const { return y + height; }
    bool empty() const { return width == 0 || height == 0; }
    std::uint64_t area() const { return std::uint64_t{width} * height; }
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// The smallest rectangle holding both (an empty one adds nothing).
PixelRect bounding(const PixelRect& a, const PixelRect& b);

// Luma pixels per tile side: two macroblocks, and even, so a tile's chroma starts on a sample.
inline constexpr std::uint32_t kTileSide = 32;
inline constexpr std::uint32_t kMaxTileColumns = (kMaxPictureSide + kTileSide - 1) / kTileSide;
// One bit per tile of the largest picture, rows of kMaxTileColumns bits.
inline constexpr std::size_t kTileMapBytes = std::size_t{kMaxTileColumns} * kMaxTileColumns / 8;

struct TileGrid {
    std::uint32_t columns = 0;
    std::uint32_t rows = 0;
};
TileGrid tile_grid(std::uint32_t width, std::uint32_t height);

// Tile (column, row) in a map of kTileMapBytes.
bool tile_marked(std::span<const std::uint8_t> map, std::uint32_t column, std::uint32_t row);

// Writes `picture` over the one in `packed` (a picture of the same size, packed as the shared
// block holds it: luma with stride = width, then U and V with stride = half the width rounded up)
// tile by tile, only where they differ, and marks exactly those tiles in `map`; with `whole`
// every tile is written and marked. Returns the number of tiles marked.
std::uint32_t store_changed_tiles(const I420View& picture, std::span<std::uint8_t> packed, std::span<std::uint8_t> map,
                                  bool whole);

// The marked tiles of a width x height picture as rectangles clipped to the picture, at most
// `most` of them (neighbours merge first; past that, rectangles merge into their bounding boxes).
// Every rectangle starts on even coordinates.
std::vector<PixelRect> marked_rects(std::span<const std::uint8_t> map, std::uint32_t width, std::uint32_t height,
                                    std::size_t most = 32);

}  // namespace core::record
