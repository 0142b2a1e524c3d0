/*
 * Reads and writes the memory block shared by the video sink and its decoder process, and judges
 * the decoder's answers. store_changed puts a picture and its tile marks into the block;
 * read_reply and changed_rects take them out again. The functions that touch the block first check
 * both sides and the block's size, so that their offsets stay inside it.
 */
#include "core/record/decode/decoder_wire.hpp"

#include <cstring>

namespace core::record::wire {
namespace {

struct Layout {
    std::size_t y_stride, uv_stride, uv_rows, height;
    std::size_t y_bytes() const { return y_stride * height; }
    std::size_t uv_bytes() const { return uv_stride * uv_rows; }
};

// Chroma sizes round up: a 5 x 3 picture has 15 luma bytes and two chroma planes of 3 x 2, 6 bytes
// each.
Layout layout(std::uint32_t width, std::uint32_t height) {
    return {width, (std::size_t(width) + 1) / 2, (std::size_t(height) + 1) / 2, height};
}

bool valid_side(std::uint32_t v) { return v >= 1 && v <= kMaxPictureSide; }

}  // namespace

std::uint32_t store_changed(const I420View& picture, std::span<std::uint8_t> block, bool whole) {
    // A refused picture also returns 0, the same as an unchanged one.
    if (!valid_side(picture.width) || !valid_side(picture.height) || block.size() < kSharedBytes) return 0;
    return store_changed_tiles(picture, block.subspan(kPictureOffset, kPictureBytes),
                               block.subspan(kTileMapOffset, kTileMapBytes), whole);
}

std::vector<PixelRect> changed_rects(std::span<const std::uint8_t> block, std::uint32_t width, std::uint32_t height) {
    if (!valid_side(width) || !valid_side(height) || block.size() < kSharedBytes) return {};
    return marked_rects(block.subspan(kTileMapOffset, kTileMapBytes), width, height);
}

std::optional<I420View> packed_picture(std::span<const std::uint8_t> block, std::uint32_t width, std::uint32_t height) {
    if (!valid_side(width) || !valid_side(height) || block.size() < kSharedBytes) return std::nullopt;
    const Layout l = layout(width, height);
    const std::uint8_t* in = block.data() + kPictureOffset;
    // The view points into the block without copying, so its content changes when the next picture
    // is stored.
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
    // Checked first, so that an answer to another request is never paired with this block.
    if (reply.sequence != sequence) return {Reading::OutOfTurn, std::nullopt};
    switch (reply.status) {
        case Status::NoPicture:
            return {Reading::NoPicture, std::nullopt};
        case Status::Picture: {
            auto picture = packed_picture(block, reply.width, reply.height);
            // The absolute limit comes before the host's. With a bound 4,096 wide, a width of
            // 9,000 is Impossible and 8,000 is OutOfBound.
            if (!picture) return {Reading::Impossible, std::nullopt};
            if (!bound.allows(reply.width, reply.height)) return {Reading::OutOfBound, std::nullopt};
            return {Reading::Picture, picture, reply.changed_tiles};
        }
        case Status::Ready:
            break;
    }
    return {Reading::OutOfTurn, std::nullopt};
}

}  // namespace core::record::wire
