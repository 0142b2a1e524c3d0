#pragma once
// I420 (BT.601, limited range) to RGBA conversion of decoded pictures.
#include <cstdint>
#include <vector>

#include "core/record/decode/i420_view.hpp"

namespace core::record {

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
