/*
 * Turns a counter and a time into a checksummed black and white block pattern and reads it back
 * from picture pixels. Drawing packs the stamp into 16 bytes and paints each bit as a block;
 * reading samples one pixel per block, rebuilds the bytes and accepts them only if magic and
 * checksum fit. Both directions must agree on bit order and block layout, or no stamp is ever
 * found.
 */
#include "tools/latency-probe/stamp.hpp"

#include <ctime>

namespace tools::latency_probe {

std::uint16_t crc16_ccitt_false(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t b : bytes) {
        // The byte enters at the top of the register, and each of the eight turns shifts one bit
        // out there, folding in the polynomial when that bit was set.
        crc ^= static_cast<std::uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i) {
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return crc;
}

std::array<std::uint8_t, 16> stamp_bytes(const Stamp& stamp) {
    std::array<std::uint8_t, 16> b{};
    b[0] = 0xA5;
    b[1] = 0x5A;
    // Most significant byte first: counter 0x01020304 is stored as 01 02 03 04 in bytes 2 to 5.
    for (int i = 0; i < 4; ++i) b[2 + i] = static_cast<std::uint8_t>(stamp.counter >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i) b[6 + i] = static_cast<std::uint8_t>(stamp.time_us >> (56 - 8 * i));
    const std::uint16_t crc = crc16_ccitt_false(std::span(b).first(14));
    b[14] = static_cast<std::uint8_t>(crc >> 8);
    b[15] = static_cast<std::uint8_t>(crc);
    return b;
}

std::optional<Stamp> read_stamp(std::span<const std::uint8_t> rgba, int width, int height, std::size_t stride) {
    if (width < kStampWidth || height < kStampHeight || stride < static_cast<std::size_t>(width) * 4) return std::nullopt;
    // The last stamp row needs only the stamp's own width, so a buffer that ends before the full
    // stride of that row is still accepted.
    if (rgba.size() < stride * static_cast<std::size_t>(kStampHeight - 1) + static_cast<std::size_t>(kStampWidth) * 4) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> b{};
    // Bit 33, for example, is row 1, column 1: its centre is pixel (12, 12), and it sets mask 0x40
    // in byte 4.
    for (int i = 0; i < 128; ++i) {
        const int row = i / 32;
        const int col = i % 32;
        // The block's centre pixel; sums above half of white count as 1, which absorbs codec error.
        const std::size_t at = static_cast<std::size_t>(row * kStampBlock + kStampBlock / 2) * stride +
                               static_cast<std::size_t>(col * kStampBlock + kStampBlock / 2) * 4;
        const int sum = rgba[at] + rgba[at + 1] + rgba[at + 2];
        if (sum > 384) b[static_cast<std::size_t>(i / 8)] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    }
    if (b[0] != 0xA5 || b[1] != 0x5A) return std::nullopt;
    const std::uint16_t crc = crc16_ccitt_false(std::span(b).first(14));
    if (b[14] != static_cast<std::uint8_t>(crc >> 8) || b[15] != static_cast<std::uint8_t>(crc)) return std::nullopt;
    Stamp s;
    for (int i = 0; i < 4; ++i) s.counter = (s.counter << 8) | b[static_cast<std::size_t>(2 + i)];
    for (int i = 0; i < 8; ++i) s.time_us = (s.time_us << 8) | b[static_cast<std::size_t>(6 + i)];
    return s;
}

// Rows are taken as tightly packed, width * 4 bytes apart. A picture or buffer that is too small
// is left untouched.
void draw_stamp(std::span<std::uint8_t> rgba, int width, int height, const Stamp& stamp) {
    if (width < kStampWidth || height < kStampHeight) return;
    if (rgba.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) return;
    const auto b = stamp_bytes(stamp);
    for (int y = 0; y < kStampHeight; ++y) {
        for (int x = 0; x < kStampWidth; ++x) {
            const int i = (y / kStampBlock) * 32 + x / kStampBlock;
            const bool one = (b[static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1;
            const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
            const std::uint8_t v = one ? 255 : 0;
            rgba[at] = v;
            rgba[at + 1] = v;
            rgba[at + 2] = v;
            rgba[at + 3] = 255;
        }
    }
}

std::uint64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec) / 1000ull;
}

}  // namespace tools::latency_probe
