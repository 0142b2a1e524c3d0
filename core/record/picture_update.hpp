#pragma once
// What changed in a viewer's picture: the new pixels of the rectangles that differ from the picture
// before, so that only those are converted, uploaded and drawn. PictureCanvas puts them together
// again into the whole picture.
#include <cstdint>
#include <vector>

#include "core/record/decode/picture_tiles.hpp"

namespace core::record {

// A decoded picture: width * height * 4 bytes, rows top to bottom, no padding, R G B A.
struct RgbaFrame {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The new pixels of one rectangle: rect.width * rect.height * 4 bytes, as RgbaFrame's.
struct PicturePatch {
    PixelRect rect;
    std::vector<std::uint8_t> pixels;
};

// One or more decoded pictures of width x height against the picture before them. No patches: they
// changed nothing. A patch that covers the whole picture stands for all of it (the first picture, a
// new size).
struct PictureUpdate {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<PicturePatch> patches;
    std::uint64_t pictures = 1;  // decoded pictures it stands for

    bool whole() const {
        return patches.size() == 1 && patches[0].rect == PixelRect{0, 0, width, height};
    }
    std::uint64_t patch_bytes() const {
        std::uint64_t n = 0;
        for (const auto& p : patches) n += p.pixels.size();
        return n;
    }
};

// The update that replaces everything with `frame`.
PictureUpdate whole_update(RgbaFrame frame);

// Whether a patch holds what its rectangle needs and lies inside a width x height picture.
bool patch_fits(const PicturePatch& patch, std::uint32_t width, std::uint32_t height);

// The whole picture, put together from the updates in the order they came.
class PictureCanvas {
public:
    // Applies the update; false (nothing changes) when it does not fit: a patch outside the picture
    // or of the wrong length, or a partial update of a size other than the canvas's.
    bool apply(PictureUpdate update);
    // The current picture; empty (0 x 0) before the first whole update.
    const RgbaFrame& frame() const { return frame_; }
    bool empty() const { return frame_.width == 0; }
    void clear() { frame_ = RgbaFrame{}; }

private:
    RgbaFrame frame_;
};

// Rectangles of a picture still to be shown, merged as they come: at most `most` of them (the two
// whose bounding box wastes least merge past that), or the whole picture.
class PictureRegion {
public:
    explicit PictureRegion(std::size_t most = 16) : most_(most) {}
    void add(const PixelRect& r);
    void clear() { rects_.clear(); }
    bool empty() const { return rects_.empty(); }
    const std::vector<PixelRect>& rects() const { return rects_; }

private:
    std::size_t most_;
    std::vector<PixelRect> rects_;
};

}  // namespace core::record
