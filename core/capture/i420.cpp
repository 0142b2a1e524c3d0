#include "core/capture/i420.hpp"

#include "core/capture/vector_clones.hpp"

namespace core::capture {

// Plain integer code that the compiler vectorises; the AVX2 clone runs where the processor has
// 256-bit integer vectors, with the same results.
VECTOR_CLONES
void bgra_to_i420(const std::uint8_t* bgra, I420Buffer& out) {
    const std::size_t w = out.width;
    const std::size_t h = out.height;
    std::uint8_t* yp = out.y();
    for (std::size_t i = 0; i < w * h; ++i) {
        const int b = bgra[4 * i];
        const int g = bgra[4 * i + 1];
        const int r = bgra[4 * i + 2];
        yp[i] = static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b) >> 8) + 16);
    }
    std::uint8_t* up = out.u();
    std::uint8_t* vp = out.v();
    const std::size_t cw = w / 2;
    for (std::size_t j = 0; j < h / 2; ++j) {
        const std::uint8_t* r0 = bgra + (2 * j) * w * 4;
        const std::uint8_t* r1 = r0 + w * 4;
        for (std::size_t i = 0; i < cw; ++i) {
            const std::uint8_t* p = r0 + 8 * i;
            const std::uint8_t* q = r1 + 8 * i;
            const int b = (p[0] + p[4] + q[0] + q[4] + 2) >> 2;
            const int g = (p[1] + p[5] + q[1] + q[5] + 2) >> 2;
            const int r = (p[2] + p[6] + q[2] + q[6] + 2) >> 2;
            // Arithmetic shifts: the quotients round toward negative infinity.
            up[j * cw + i] = static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b) >> 8) + 128);
            vp[j * cw + i] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b) >> 8) + 128);
        }
    }
}

}  // namespace core::capture
