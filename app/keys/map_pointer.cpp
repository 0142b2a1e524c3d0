/*
 * Turns a point of the view into a pixel of the remote screen: it rejects points outside the
 * picture, scales the offset from the top left corner, then truncates and clamps it to a valid
 * pixel index.
 */
#include "app/keys/map_pointer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace app::keys {

std::int32_t saturate_to_i32(float v) {
    if (std::isnan(v)) return 0;
    // 2147483520 is the largest float below 2^31.
    if (v > 2147483520.0f) return std::numeric_limits<std::int32_t>::max();
    if (v < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

namespace {

std::int32_t clamp_side(float v, std::uint64_t side) {
    // A point on the right edge scales to the full side, so 1920 of 1920 must become 1919; capping
    // the side at 2^31 keeps top within int32.
    const std::int64_t top = static_cast<std::int64_t>(std::min<std::uint64_t>(side, 2147483648ull)) - 1;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(saturate_to_i32(v), 0, top));
}

}  // namespace

std::optional<RemotePoint> map_pointer_to_remote(float qx, float qy, const PictureRect& p, std::uint64_t w,
                                                 std::uint64_t h) {
    // Written as "not inside" so that a NaN point or rectangle maps to nothing.
    if (!(p.width > 0) || w == 0 || h == 0) return std::nullopt;
    if (!(qx >= p.left && qx <= p.right() && qy >= p.top && qy <= p.bottom())) return std::nullopt;
    const float x = (qx - p.left) / p.width * static_cast<float>(w);
    const float y = (qy - p.top) / p.height * static_cast<float>(h);
    return RemotePoint{clamp_side(x, w), clamp_side(y, h)};
}

}  // namespace app::keys
