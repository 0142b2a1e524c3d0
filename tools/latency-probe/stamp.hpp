#pragma once
// Reads the 128-bit frame stamp that the screen-content program draws in the top-left corner:
// 4 rows of 32 blocks of 8x8 pixels, white = 1, black = 0, bytes MSB first:
// magic A5 5A, content frame counter (u32 BE), CLOCK_MONOTONIC microseconds (u64 BE),
// CRC-16/CCITT-FALSE of the first 14 bytes (u16 BE).
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace tools::latency_probe {

inline constexpr int kStampWidth = 256;
inline constexpr int kStampHeight = 32;
inline constexpr int kStampBlock = 8;

struct Stamp {
    std::uint32_t counter = 0;
    std::uint64_t time_us = 0;  // CLOCK_MONOTONIC, read just before the frame went to the X server
    friend bool operator==(const Stamp&, const Stamp&) = default;
};

// CRC-16/CCITT-FALSE: polynomial 0x1021, initial value 0xFFFF, no reflection, no final xor.
std::uint16_t crc16_ccitt_false(std::span<const std::uint8_t> bytes);

// The 16 stamp bytes for a counter and a time, as the content program lays them out.
std::array<std::uint8_t, 16> stamp_bytes(const Stamp& stamp);

// The stamp of an RGBA picture (rows top to bottom, `stride` bytes apart); none when the picture
// is smaller than the stamp, the magic is wrong or the checksum does not match.
std::optional<Stamp> read_stamp(std::span<const std::uint8_t> rgba, int width, int height, std::size_t stride);
inline std::optional<Stamp> read_stamp(std::span<const std::uint8_t> rgba, int width, int height) {
    return read_stamp(rgba, width, height, static_cast<std::size_t>(width) * 4);
}

// Draws the stamp into an RGBA picture as the content program does (for tests and self-checks).
void draw_stamp(std::span<std::uint8_t> rgba, int width, int height, const Stamp& stamp);

// CLOCK_MONOTONIC now, in microseconds: the clock the stamps carry.
std::uint64_t monotonic_us();

}  // namespace tools::latency_probe
