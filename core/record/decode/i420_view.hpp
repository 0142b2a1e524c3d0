#pragma once
// One decoded picture as three I420 planes.
#include <cstdint>

namespace core::record {

inline constexpr std::uint32_t kMaxPictureSide = 8192;

// Three planes, each with its own stride; the chroma planes have half the width and height,
// rounded up.
struct I420View {
    const std::uint8_t* y = nullptr;
    const std::uint8_t* u = nullptr;
    const std::uint8_t* v = nullptr;
    int y_stride = 0;
    int uv_stride = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

}  // namespace core::record
