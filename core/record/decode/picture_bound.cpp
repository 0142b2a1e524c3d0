/*
 * Works out how large a picture may be, from a stream's SPS or from a screen size, and tests sizes
 * against that. A bound limits width, height and the number of 16 x 16 macroblocks. tighter()
 * combines two bounds, and the result allows just the sizes that both allow.
 */
#include "core/record/decode/picture_bound.hpp"

#include <algorithm>
#include <cmath>

#include "core/record/decode/i420_view.hpp"

namespace core::record {
namespace {

constexpr std::uint64_t kMacroblock = 16;

// Rounds up to whole macroblocks: 1,080 rows give 68. Widening first keeps the addition from
// wrapping.
std::uint64_t blocks(std::uint32_t side) { return (std::uint64_t{side} + kMacroblock - 1) / kMacroblock; }

// The largest frame of each level, in macroblocks (H.264 Table A-1, MaxFS).
std::optional<std::uint64_t> max_frame_macroblocks(std::uint8_t level_idc, bool level_1b) {
    switch (level_idc) {
        case 9:
        case 10: return 99;
        case 11: return level_1b ? 99 : 396;
        case 12:
        case 13:
        case 20: return 396;
        case 21: return 792;
        case 22:
        case 30: return 1'620;
        case 31: return 3'600;
        case 32: return 5'120;
        case 40:
        case 41: return 8'192;
        case 42: return 8'704;
        case 50: return 22'080;
        case 51:
        case 52: return 36'864;
        case 60:
        case 61:
        case 62: return 139'264;
        default: return std::nullopt;
    }
}

}  // namespace

bool PictureBound::allows(std::uint32_t width, std::uint32_t height) const {
    // 1920 x 1080 is 120 x 68 = 8,160 macroblocks, which fits the 8,192 of level 4.
    return width >= 1 && height >= 1 && width <= max_width && height <= max_height &&
           blocks(width) * blocks(height) <= max_macroblocks;
}

std::optional<PictureBound> sps_bound(std::span<const std::uint8_t> sps) {
    // Header, profile_idc, the constraint flags, level_idc: none of them can hold an escape byte.
    if (sps.size() < 4) return std::nullopt;
    const std::uint8_t profile = sps[1];
    const bool constraint_set3 = (sps[2] & 0x10) != 0;
    // Level 1b of the Baseline, Main and Extended profiles is written as 11 with constraint_set3.
    const bool level_1b = constraint_set3 && (profile == 66 || profile == 77 || profile == 88);
    const auto frame = max_frame_macroblocks(sps[3], level_1b);
    // A level missing from the table gives no bound at all, not a default one.
    if (!frame) return std::nullopt;
    // H.264 limits each side to the square root of eight times the frame size. For 8,192
    // macroblocks that is 256, or 4,096 pixels; for 139,264 it is 1,055, or 16,880 pixels, cut to
    // 8,192.
    const auto side_blocks = static_cast<std::uint64_t>(std::sqrt(8.0 * static_cast<double>(*frame)));
    const auto side = static_cast<std::uint32_t>(std::min<std::uint64_t>(side_blocks * kMacroblock, kMaxPictureSide));
    return PictureBound{side, side, *frame};
}

PictureBound screen_bound(std::uint32_t width, std::uint32_t height) {
    return PictureBound{width, height, blocks(width) * blocks(height)};
}

PictureBound host_picture_bound() { return screen_bound(kHostPictureWidth, kHostPictureHeight); }

PictureBound tighter(const PictureBound& a, const PictureBound& b) {
    return PictureBound{std::min(a.max_width, b.max_width), std::min(a.max_height, b.max_height),
                        std::min(a.max_macroblocks, b.max_macroblocks)};
}

}  // namespace core::record
