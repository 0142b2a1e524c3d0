#pragma once
// What the video sink and its decoder process exchange: small fixed-size messages on their
// channel, the access unit and the decoded picture in one block of shared memory.
//
// The block holds the access unit at offset 0, the picture, tightly packed I420 (luma with
// stride = width, then U and V with stride = half the width rounded up), at kPictureOffset, and
// after it the tile map (picture_tiles.hpp) of what the last picture changed. The picture stays
// there between requests: the decoder writes only the tiles that differ from it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/record/decode/i420_view.hpp"
#include "core/record/decode/picture_bound.hpp"
#include "core/record/decode/picture_tiles.hpp"

namespace core::record::wire {

// The largest access unit a session carries (the relay's limit; the track reader's is lower).
inline constexpr std::size_t kUnitBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kPictureOffset = kUnitBytes;
inline constexpr std::size_t kPictureBytes =
    std::size_t(kMaxPictureSide) * kMaxPictureSide + 2 * std::size_t(kMaxPictureSide / 2) * (kMaxPictureSide / 2);
inline constexpr std::size_t kTileMapOffset = kPictureOffset + kPictureBytes;
inline constexpr std::size_t kSharedBytes = kTileMapOffset + kTileMapBytes;

// The address space the decoder process may take: the shared block (112 MiB), the libraries, and
// the decoder's own buffers, about 120 MiB for the largest stream a host's level may carry (4096 x
// 2304); a decoder that wants more is ended, not the viewer.
inline constexpr std::size_t kDecoderAddressSpace = std::size_t{384} << 20;

// Sink to decoder: decode the `length` bytes at offset 0. Requests are numbered from 1.
struct Request {
    std::uint32_t length = 0;
    std::uint32_t reserved = 0;
    std::uint32_t sequence = 0;
};

enum class Status : std::uint32_t { NoPicture = 0, Picture = 1, Ready = 2 };

// Decoder to sink: Ready once after start (sequence 0), then one answer per request, carrying
// the request's number. With a picture, `changed_tiles` counts the tiles its map marks: 0 when the
// picture is the same as the one before.
struct Reply {
    Status status = Status::NoPicture;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t changed_tiles = 0;
    std::uint32_t sequence = 0;
};

template <class T>
std::span<std::uint8_t> bytes_of(T& message) {
    return {reinterpret_cast<std::uint8_t*>(&message), sizeof message};
}

// Writes what of `picture` differs from the picture in `block` (all of it when `whole`: the first
// picture, or another size) and marks it in the tile map; the number of tiles marked.
std::uint32_t store_changed(const I420View& picture, std::span<std::uint8_t> block, bool whole);

// The tiles the map of `block` marks, for a width x height picture, as rectangles.
std::vector<PixelRect> changed_rects(std::span<const std::uint8_t> block, std::uint32_t width, std::uint32_t height);

// The packed picture of the given size in `block`; none when the size lies outside 1 to 8,192.
std::optional<I420View> packed_picture(std::span<const std::uint8_t> block, std::uint32_t width, std::uint32_t height);

// What one answer of the decoder means to the sink.
enum class Reading {
    NoPicture,
    Picture,     // `picture` holds it
    OutOfBound,  // a picture larger than the host can send: dropped, the decoder goes on
    Impossible,  // a size outside 1 to 8,192: the decoder is broken
    OutOfTurn,   // Ready again, a status no decoder sends, or the answer to another request
};
struct ReplyReading {
    Reading reading = Reading::NoPicture;
    std::optional<I420View> picture;
    std::uint32_t changed_tiles = 0;  // as the answer says
};

// The one reader of the decoder's answers: `reply` answers request `sequence`, with the picture
// (if any) in `block`.
ReplyReading read_reply(const Reply& reply, std::uint32_t sequence, std::span<const std::uint8_t> block,
                        const PictureBound& bound);

}  // namespace core::record::wire
