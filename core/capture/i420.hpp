#pragma once
// BGRA to I420 with limited-range BT.601 in integer arithmetic.
#include <cstdint>
#include <vector>

namespace core::capture {

// Y (width x height), then U and V ((width / 2) x (height / 2) each), one after another.
struct I420Buffer {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> data;

    I420Buffer() = default;
    I420Buffer(std::uint32_t w, std::uint32_t h)
        : width(w), height(h), data(std::size_t{w} * h + 2 * std::size_t{w / 2} * (h / 2)) {}
    std::uint8_t* y() { return data.data(); }
    std::uint8_t* u() { return data.data() + std::size_t{width} * height; }
    std::uint8_t* v() { return u() + std::size_t{width / 2} * (height / 2); }
    const std::uint8_t* y() const { return data.data(); }
    const std::uint8_t* u() const { return data.data() + std::size_t{width} * height; }
    const std::uint8_t* v() const { return u() + std::size_t{width / 2} * (height / 2); }
};

// `bgra` holds out.width x out.height pixels (B, G, R, ignored); both sides even.
void bgra_to_i420(const std::uint8_t* bgra, I420Buffer& out);

}  // namespace core::capture
