#pragma once
// What the video sink and its decoder process exchange: small fixed-size messages on their
// channel, the access unit and the decoded picture in one block of shared memory.
//
// The block holds the access unit at offset 0 and the picture, tightly packed I420 (luma with
// stride = width, then U and V with stride = half the width rounded up), at kPictureOffset.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/record/decode/i420_view.hpp"

namespace core::record::wire {

// The largest access unit a session carries (the relay's limit; the track reader's is lower).
inline constexpr std::size_t kUnitBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kPictureOffset = kUnitBytes;
inline constexpr std::size_t kPictureBytes =
    std::size_t(kMaxPictureSide) * kMaxPictureSide + 2 * std::size_t(kMaxPictureSide / 2) * (kMaxPictureSide / 2);
inline constexpr std::size_t kSharedBytes = kPictureOffset + kPictureBytes;

// Sink to decoder: decode the `length` bytes at offset 0.
struct Request {
    std::uint32_t length = 0;
    std::uint32_t reserved = 0;
};

enum class Status : std::uint32_t { NoPicture = 0, Picture = 1, Ready = 2 };

// Decoder to sink: Ready once after start, then one answer per request.
struct Reply {
    Status status = Status::NoPicture;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t reserved = 0;
};

template <class T>
std::span<std::uint8_t> bytes_of(T& message) {
    return {reinterpret_cast<std::uint8_t*>(&message), sizeof message};
}

// Copies a picture into the picture area of `block`.
void store_picture(const I420View& picture, std::span<std::uint8_t> block);

// The packed picture of the given size in `block`; none when the size lies outside 1 to 8,192.
std::optional<I420View> packed_picture(std::span<const std::uint8_t> block, std::uint32_t width, std::uint32_t height);

}  // namespace core::record::wire
