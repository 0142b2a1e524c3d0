#include "core/record/decode/decoder_wire.hpp"

#include <cstring>

namespace core::record::wire {
namespace {

struct Layout {
    std::size_t y_stride, uv_stride, uv_rows, height;
    std::size_t y_bytes() const { return y_stride * height; }
    std::size_t uv_bytes() const { return uv_stride * uv_rows; }
};

Layout layout(std::uint32_t width, std::uint32_t height) {
    return {width, (std::size_t(width) + 1) / 2, (std::size_t(height) + 1) / 2, height};
}

bool valid_side(std::uint32_t v) { return v >= 1 && v <= kMaxPictureSide; }

void copy_plane(std::uint8_t* to, std::size_t to_stride, const std::uint8_t* from, int from_stride, std::size_t row_bytes,
                std::size_t rows) {
    if (to_stride == row_bytes && static_cast<std::size_t>(from_stride) == row_bytes) {
        std::memcpy(to, from, row_bytes * rows);
        return;
    }
    for (std::size_t r = 0; r < rows; ++r) std::memcpy(to + r * to_stride, from + r * static_cast<std::size_t>(from_stride), row_bytes);
}

}  // namespace

void store_picture(const I420View& picture, std::span<std::uint8_t> block) {
    if (!valid_side(picture.width) || !valid_side(picture.height) || block.size() < kSharedBytes) return;
    const Layout l = layout(picture.width, picture.height);
    std::uint8_t* out = block.data() + kPictureOffset;
    copy_plane(out, l.y_stride, picture.y, picture.y_stride, l.y_stride, l.height);
    copy_plane(out + l.y_bytes(), l.uv_stride, picture.u, picture.uv_stride, l.uv_stride, l.uv_rows);
    copy_plane(out + l.y_bytes() + l.uv_bytes(), l.uv_stride, picture.v, picture.uv_stride, l.uv_stride, l.uv_rows);
}

std::optional<I420View> packed_picture(std::span<const std::uint8_t> block, std::uint32_t width, std::uint32_t height) {
    if (!valid_side(width) || !valid_side(height) || block.size() < kSharedBytes) return std::nullopt;
    const Layout l = layout(width, height);
    const std::uint8_t* in = block.data() + kPictureOffset;
    return I420View{in,
                    in + l.y_bytes(),
                    in + l.y_bytes() + l.uv_bytes(),
                    static_cast<int>(l.y_stride),
                    static_cast<int>(l.uv_stride),
                    width,
                    height};
}

ReplyReading read_reply(const Reply& reply, std::uint32_t sequence, std::span<const std::uint8_t> block,
                        const PictureBound& bound) {
    if (reply.sequence != sequence) return {Reading::OutOfTurn, std::nullopt};
    switch (reply.status) {
        case Status::NoPicture:
            return {Reading::NoPicture, std::nullopt};
        case Status::Picture: {
            auto picture = packed_picture(block, reply.width, reply.height);
            if (!picture) return {Reading::Impossible, std::nullopt};
            if (!bound.allows(reply.width, reply.height)) return {Reading::OutOfBound, std::nullopt};
            return {Reading::Picture, picture};
        }
        case Status::Ready:
            break;
    }
    return {Reading::OutOfTurn, std::nullopt};
}

}  // namespace core::record::wire
