/*
 * Builds, checks and applies picture updates, and keeps a short list of rectangles still to be
 * shown. PictureCanvas::apply() checks every patch before it touches the frame, then either takes
 * over the buffer of a whole update or copies the patches in row by row. PictureRegion is
 * independent of the canvas: add() drops covered rectangles and merges pairs until the list is
 * within its limit.
 */
#include "core/record/picture_update.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace core::record {
namespace {

bool contains(const PixelRect& outer, const PixelRect& inner) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.right() <= outer.right() && inner.bottom() <= outer.bottom();
}

}  // namespace

PictureUpdate whole_update(RgbaFrame frame) {
    PictureUpdate u;
    u.width = frame.width;
    u.height = frame.height;
    u.patches.push_back(PicturePatch{PixelRect{0, 0, frame.width, frame.height}, std::move(frame.pixels)});
    return u;
}

bool patch_fits(const PicturePatch& patch, std::uint32_t width, std::uint32_t height) {
    const PixelRect& r = patch.rect;
    // Subtracting instead of adding keeps the unsigned sums from wrapping, and the x and y tests
    // before it keep the differences positive. In a picture 100 wide, a patch at x = 90 may be 10
    // wide; 20 fails.
    return !r.empty() && r.x < width && r.y < height && r.width <= width - r.x && r.height <= height - r.y &&
           patch.pixels.size() == static_cast<std::size_t>(r.area()) * 4;
}

bool PictureCanvas::apply(PictureUpdate update) {
    if (update.width == 0 || update.height == 0) return false;
    for (const auto& p : update.patches)
        if (!patch_fits(p, update.width, update.height)) return false;
    if (update.whole()) {
        // The patch's buffer becomes the picture: no copy.
        frame_ = RgbaFrame{std::move(update.patches[0].pixels), update.width, update.height};
        return true;
    }
    // A partial update needs a picture of its own size to land on, so one arriving before the
    // first whole update is refused.
    if (update.width != frame_.width || update.height != frame_.height) return false;
    const std::size_t stride = std::size_t{frame_.width} * 4;
    for (const auto& p : update.patches) {
        const std::size_t row = std::size_t{p.rect.width} * 4;
        for (std::uint32_t y = 0; y < p.rect.height; ++y)
            std::memcpy(frame_.pixels.data() + (p.rect.y + y) * stride + std::size_t{p.rect.x} * 4,
                        p.pixels.data() + y * row, row);
    }
    return true;
}

void PictureRegion::add(const PixelRect& r) {
    if (r.empty()) return;
    for (const auto& have : rects_)
        if (contains(have, r)) return;
    std::erase_if(rects_, [&](const PixelRect& have) { return contains(r, have); });
    rects_.push_back(r);
    // Each pass takes two rectangles out and puts one back, so the loop ends; a limit of 0 counts
    // as 1.
    while (rects_.size() > std::max<std::size_t>(most_, 1)) {
        std::size_t a = 0, b = 1;
        std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
        for (std::size_t i = 0; i < rects_.size(); ++i)
            for (std::size_t j = i + 1; j < rects_.size(); ++j) {
                const std::uint64_t merged = bounding(rects_[i], rects_[j]).area();
                // Waste is the area the bounding box adds. Two 10 x 10 squares at x = 0 and x = 20
                // give 300 - 200 = 100. Overlapping ones can sum to more than the box, and min()
                // makes that 0 instead of wrapping.
                const std::uint64_t waste = merged - std::min(merged, rects_[i].area() + rects_[j].area());
                if (waste < least) {
                    least = waste;
                    a = i;
                    b = j;
                }
            }
        const PixelRect merged = bounding(rects_[a], rects_[b]);
        // b is greater than a, so erasing it first leaves index a valid.
        rects_.erase(rects_.begin() + static_cast<std::ptrdiff_t>(b));
        rects_.erase(rects_.begin() + static_cast<std::ptrdiff_t>(a));
        // What the merged one now holds goes.
        std::erase_if(rects_, [&](const PixelRect& have) { return contains(merged, have); });
        rects_.push_back(merged);
    }
}

}  // namespace core::record
