/*
 * Converts I420 pictures to tightly packed RGBA, through a per-pixel path and an AVX2 path that
 * handles eight pixels per step. i420_to_rgba asks vector_path_applies which one to take, and
 * convert_to_rgba adds the allocation. Both paths share the constants and the order of float
 * operations, so a change to the arithmetic in one has to be made in the other to keep their bytes
 * equal.
 */
#include "core/record/i420.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace core::record {
namespace {

// 255 / 219, which stretches limited range luma, 16 to 235, over 0 to 255. The four chroma factors
// below include the matching stretch of 255 / 224.
constexpr float kLuma = 1.1643835f;
constexpr float kRv = 1.5960267f;
constexpr float kGu = 0.39176223f;
constexpr float kGv = 0.81296754f;
constexpr float kBu = 2.017232f;

// Clamp to 0..255, then truncate. On x86-64 with SSE min/max, as the vector path does: the
// compiler turns a plain clamp into data-dependent branches, which is several times slower.
[[gnu::always_inline]] inline std::uint8_t to_byte(float c) {
#if defined(__x86_64__)
    const __m128 v = _mm_min_ss(_mm_max_ss(_mm_set_ss(c), _mm_setzero_ps()), _mm_set_ss(255.0f));
    return static_cast<std::uint8_t>(_mm_cvttss_si32(v));
#else
    // The clamp has to come before the cast, as converting a float outside the target's range is
    // undefined.
    return static_cast<std::uint8_t>(std::clamp(c, 0.0f, 255.0f));
#endif
}

// Y 126, U 128, V 228 gives l = 128.08 and v = 100, so red is 287.7 and clamps to 255, green is
// 46.79 and truncates to 46, and blue is 128. Inlining is forced so that the code is compiled
// inside each clone of scalar_rows and can use that clone's instructions.
[[gnu::always_inline]] inline void pixel(std::uint8_t y, std::uint8_t u8, std::uint8_t v8, std::uint8_t* out) {
    const float l = (static_cast<float>(y) - 16.0f) * kLuma;
    const float u = static_cast<float>(u8) - 128.0f;
    const float v = static_cast<float>(v8) - 128.0f;
    out[0] = to_byte(std::fma(kRv, v, l));
    out[1] = to_byte(std::fma(-kGv, v, std::fma(-kGu, u, l)));
    out[2] = to_byte(std::fma(kBu, u, l));
    out[3] = 255;
}

// One chroma sample serves a 2 x 2 block, hence row / 2 and x / 2; with an odd side the last
// sample serves a single row or column. The offsets are widened before the multiplication.
[[gnu::always_inline]] inline void scalar_row(const I420View& pic, std::uint32_t row, std::uint8_t* out_row) {
    const std::uint8_t* yr = pic.y + static_cast<std::ptrdiff_t>(row) * pic.y_stride;
    const std::uint8_t* ur = pic.u + static_cast<std::ptrdiff_t>(row / 2) * pic.uv_stride;
    const std::uint8_t* vr = pic.v + static_cast<std::ptrdiff_t>(row / 2) * pic.uv_stride;
    for (std::uint32_t x = 0; x < pic.width; ++x) pixel(yr[x], ur[x / 2], vr[x / 2], out_row + 4 * x);
}


// std::fma is a library call on CPUs without FMA; the "fma" clone makes it one instruction.
// Not under ThreadSanitizer: the clone resolver runs before its runtime is set up.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("fma", "default")))
#endif
void scalar_rows(const I420View& pic, std::uint8_t* out) {
    // Output rows follow each other without padding, width * 4 bytes apart.
    for (std::uint32_t row = 0; row < pic.height; ++row)
        scalar_row(pic, row, out + static_cast<std::size_t>(row) * pic.width * 4);
}

#if defined(__x86_64__)
// The static is set on the first call, so later pictures do not repeat the query.
bool cpu_has_avx2_fma() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
}

// The target attribute lets this one function use AVX without building the whole program for it;
// callers must have checked the CPU.
__attribute__((target("avx2,fma"))) __m256 clamp_ps(__m256 c) {
    return _mm256_min_ps(_mm256_max_ps(c, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
}

// Same operations as pixel(), lane by lane: one multiply for L, then fused multiply-adds.
__attribute__((target("avx2,fma"))) void vector_rows(const I420View& pic, std::uint8_t* out) {
    const __m256 k16 = _mm256_set1_ps(16.0f);
    const __m256 k128 = _mm256_set1_ps(128.0f);
    const __m256 luma = _mm256_set1_ps(kLuma);
    const __m256 rv = _mm256_set1_ps(kRv);
    const __m256 gu = _mm256_set1_ps(kGu);
    const __m256 gv = _mm256_set1_ps(kGv);
    const __m256 bu = _mm256_set1_ps(kBu);
    // Repeats each of the four chroma samples for two neighbouring pixels. It picks lanes 0 to 3
    // only, because the cast from 128 bits leaves the upper lanes undefined.
    const __m256i dup = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    for (std::uint32_t row = 0; row < pic.height; ++row) {
        const std::uint8_t* yr = pic.y + static_cast<std::ptrdiff_t>(row) * pic.y_stride;
        const std::uint8_t* ur = pic.u + static_cast<std::ptrdiff_t>(row / 2) * pic.uv_stride;
        const std::uint8_t* vr = pic.v + static_cast<std::ptrdiff_t>(row / 2) * pic.uv_stride;
        std::uint8_t* orow = out + static_cast<std::size_t>(row) * pic.width * 4;
        // Each step reads 8 luma and 4 chroma bytes and writes 32 bytes, with no shorter step for
        // a remainder. A width that is not a multiple of 8 would run past the end of the row.
        for (std::uint32_t x = 0; x < pic.width; x += 8) {
            std::int64_t y8;
            std::int32_t u4, v4;
            // memcpy loads exactly the bytes needed and has no alignment demand.
            std::memcpy(&y8, yr + x, 8);
            std::memcpy(&u4, ur + x / 2, 4);
            std::memcpy(&v4, vr + x / 2, 4);
            const __m256 yf = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(y8)));
            const __m256i u32 = _mm256_permutevar8x32_epi32(
                _mm256_castsi128_si256(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(u4))), dup);
            const __m256i v32 = _mm256_permutevar8x32_epi32(
                _mm256_castsi128_si256(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(v4))), dup);
            const __m256 u = _mm256_sub_ps(_mm256_cvtepi32_ps(u32), k128);
            const __m256 v = _mm256_sub_ps(_mm256_cvtepi32_ps(v32), k128);
            const __m256 l = _mm256_mul_ps(_mm256_sub_ps(yf, k16), luma);
            const __m256i r = _mm256_cvttps_epi32(clamp_ps(_mm256_fmadd_ps(rv, v, l)));
            const __m256i g = _mm256_cvttps_epi32(clamp_ps(_mm256_fnmadd_ps(gv, v, _mm256_fnmadd_ps(gu, u, l))));
            const __m256i b = _mm256_cvttps_epi32(clamp_ps(_mm256_fmadd_ps(bu, u, l)));
            // Each clamped value fits its 8 bits, so the shifted channels cannot overlap. With 1,
            // 2 and 3 for red, green and blue the lane is 0xFF030201, which little-endian memory
            // holds as 1, 2, 3, 255.
            const __m256i rgba = _mm256_or_si256(
                _mm256_or_si256(r, _mm256_slli_epi32(g, 8)), _mm256_or_si256(_mm256_slli_epi32(b, 16), alpha));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(orow + 4 * x), rgba);
        }
    }
}
#endif

}  // namespace

void i420_to_rgba_scalar(const I420View& pic, std::uint8_t* out) { scalar_rows(pic, out); }

// Width 0 needs its own test because 0 % 8 is 0. A width of 1920 passes, while 1366 leaves 6 over
// and takes the per-pixel path.
bool vector_path_applies(const I420View& pic) {
#if defined(__x86_64__)
    return pic.width % 8 == 0 && pic.width > 0 && pic.height >= 2 && cpu_has_avx2_fma();
#else
    (void)pic;
    return false;
#endif
}

void i420_to_rgba(const I420View& pic, std::uint8_t* out) {
#if defined(__x86_64__)
    // vector_rows must not run without this check: on a CPU lacking AVX2 or FMA its instructions
    // would fault.
    if (vector_path_applies(pic)) {
        vector_rows(pic, out);
        return;
    }
#endif
    i420_to_rgba_scalar(pic, out);
}

std::vector<std::uint8_t> convert_to_rgba(const I420View& pic) {
    // Widened before multiplying, so a large picture's size is not cut to 32 bits; 1920 x 1080
    // takes 8294400 bytes.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(pic.width) * pic.height * 4);
    i420_to_rgba(pic, out.data());
    return out;
}

}  // namespace core::record
