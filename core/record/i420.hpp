#pragma once
// I420 (BT.601, limited range) to RGBA conversion of decoded pictures.
#include <cstdint>
#include <vector>

namespace core::record {

// One decoded picture as the decoder hands it out: three planes, each with its own stride.
struct I420View {
    const std::uint8_t* y = nullptr;
    const std::uint8_t* u = nullptr;
    const std::uint8_t* v = nullptr;
    int y_stride = 0;
    int uv_stride = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Per-pixel form: `out` receives width * height * 4 bytes (R, G, B, A).
void i420_to_rgba_scalar(const I420View& pic, std::uint8_t* out);

// Eight pixels at a time when the width is a multiple of 8, the height at least 2 and the CPU has
// AVX2 and FMA; otherwise the per-pixel form. Both give the same bytes.
void i420_to_rgba(const I420View& pic, std::uint8_t* out);

// Whether i420_to_rgba takes the vector path for this picture.
bool vector_path_applies(const I420View& pic);

// A freshly allocated RGBA buffer for the picture.
std::vector<std::uint8_t> convert_to_rgba(const I420View& pic);

}  // namespace core::record
