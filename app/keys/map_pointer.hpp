#pragma once
// Where a point of the session view lands on the remote screen.
#include <cstdint>
#include <optional>

namespace app::keys {

// A rectangle of the view in points; the edges belong to it.
struct PictureRect {
    float left = 0;
    float top = 0;
    float width = 0;
    float height = 0;

    float right() const { return left + width; }
    float bottom() const { return top + height; }
    friend bool operator==(const PictureRect&, const PictureRect&) = default;
};

struct RemotePoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const RemotePoint&, const RemotePoint&) = default;
};

// The remote pixel under (qx, qy) when the picture of w x h pixels is laid out in `p`; none
// outside `p`, for an empty `p` or for a remote side of 0.
std::optional<RemotePoint> map_pointer_to_remote(float qx, float qy, const PictureRect& p, std::uint64_t w,
                                                 std::uint64_t h);

// Truncates toward zero: above 2147483520 gives 2147483647, not a number gives 0.
std::int32_t saturate_to_i32(float v);

}  // namespace app::keys
