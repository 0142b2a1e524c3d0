#pragma once
// The largest picture a decoder's answer may describe: what the host can send. A decoder that
// answers beyond it (taken over by its stream, or a stream that lies about its size) would make
// the viewer convert and hold pictures of any size.
#include <cstdint>
#include <optional>
#include <span>

namespace core::record {

struct PictureBound {
    std::uint32_t max_width = 0;  // 0: no picture at all
    std::uint32_t max_height = 0;
    std::uint64_t max_macroblocks = 0;  // 16 x 16 blocks of the whole picture

    bool allows(std::uint32_t width, std::uint32_t height) const;
    friend bool operator==(const PictureBound&, const PictureBound&) = default;
};

// What a sequence parameter set's profile and level allow (the level's frame size in macroblocks,
// each side at most the square root of eight times that); none for a level the standard does not
// list, or a parameter set too short to name one. `sps` is the whole NAL unit, header included.
std::optional<PictureBound> sps_bound(std::span<const std::uint8_t> sps);

// A picture no larger than `width` x `height` in either direction.
PictureBound screen_bound(std::uint32_t width, std::uint32_t height);

// The largest picture any host sends: its capture fits every screen, of whatever size, into
// 1920 x 1080. Not what a host announces: its screens change size without a word, and a host that
// lies about them must not raise the bound.
inline constexpr std::uint32_t kHostPictureWidth = 1920;
inline constexpr std::uint32_t kHostPictureHeight = 1080;
PictureBound host_picture_bound();

// What both allow.
PictureBound tighter(const PictureBound& a, const PictureBound& b);

}  // namespace core::record
