// PNG decoding on libpng's classic interface with explicit transforms: the simplified interface
// applies gamma correction and scales 16-bit channels, which would change the pixels.
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include <png.h>

#include "app/brand/brand.hpp"

namespace app::brand {
namespace {

constexpr std::uint64_t kMemoryLimit = 0x4000000;  // 64 MiB

// Everything the decoding function touches after setjmp lives here, outside its frame, and owns
// nothing with a destructor: libpng's errors longjmp out of it.
struct DecodeJob {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;
    png_structp png = nullptr;
    png_infop info = nullptr;
    png_bytep* rows = nullptr;  // malloc'd
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    png_uint_32 max_width = PNG_UINT_31_MAX;
    png_uint_32 max_height = PNG_UINT_31_MAX;
};

void read_bytes(png_structp png, png_bytep out, png_size_t length) {
    auto* job = static_cast<DecodeJob*>(png_get_io_ptr(png));
    if (length > job->size - job->pos) png_error(png, "truncated");
    std::memcpy(out, job->data + job->pos, length);
    job->pos += length;
}

[[noreturn]] void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

// Reads the header and sets the transforms to 8-bit RGBA; false on any error or a picture over the
// limit. No C++ object with a destructor in this frame.
bool read_header(DecodeJob* job) {
    job->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
    if (!job->png) return false;
    job->info = png_create_info_struct(job->png);
    if (!job->info) return false;
    if (setjmp(png_jmpbuf(job->png))) return false;

    png_set_read_fn(job->png, job, read_bytes);
    png_set_chunk_malloc_max(job->png, kMemoryLimit);
    // The pixel memory is the only limit: a tall strip within it is still a picture.
    png_set_user_limits(job->png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_read_info(job->png, job->info);

    int bit_depth = 0;
    int color_type = 0;
    int interlace = 0;
    png_get_IHDR(job->png, job->info, &job->width, &job->height, &bit_depth, &color_type, &interlace, nullptr,
                 nullptr);
    if (job->width == 0 || job->height == 0) return false;
    if (job->width > job->max_width || job->height > job->max_height) return false;
    if (std::uint64_t{job->width} * job->height * 4 > kMemoryLimit) return false;

    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(job->png);
    if ((color_type & PNG_COLOR_MASK_COLOR) == 0 && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(job->png);
    if (png_get_valid(job->png, job->info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(job->png);
    if (bit_depth == 16) png_set_strip_16(job->png);
    if ((color_type & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(job->png);
    png_set_filler(job->png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(job->png);
    png_read_update_info(job->png, job->info);

    // The filler adds the fourth channel without changing the colour type libpng reports.
    if ((png_get_color_type(job->png, job->info) & PNG_COLOR_MASK_PALETTE) != 0 ||
        png_get_channels(job->png, job->info) != 4 || png_get_bit_depth(job->png, job->info) != 8 ||
        png_get_rowbytes(job->png, job->info) != std::size_t{job->width} * 4) {
        return false;
    }
    return true;
}

// Decodes every row into `pixels` (width * height * 4 bytes); false on any error.
bool read_pixels(DecodeJob* job, std::uint8_t* pixels) {
    if (setjmp(png_jmpbuf(job->png))) return false;
    const std::size_t stride = std::size_t{job->width} * 4;
    job->rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * job->height));
    if (!job->rows) return false;
    for (png_uint_32 y = 0; y < job->height; ++y) job->rows[y] = pixels + stride * y;
    png_read_image(job->png, job->rows);
    return true;
}

}  // namespace

std::optional<DecodedImage> decode_png_within(std::span<const std::uint8_t> png, std::uint32_t max_width,
                                              std::uint32_t max_height) {
    if (png.size() < 8 || png_sig_cmp(png.data(), 0, 8) != 0) return std::nullopt;
    DecodeJob job;
    job.data = png.data();
    job.size = png.size();
    job.max_width = max_width;
    job.max_height = max_height;
    std::optional<DecodedImage> out;
    if (read_header(&job)) {
        out.emplace();
        out->width = job.width;
        out->height = job.height;
        out->rgba.resize(std::size_t{job.width} * job.height * 4);
        if (!read_pixels(&job, out->rgba.data())) out.reset();
    }
    png_destroy_read_struct(job.png ? &job.png : nullptr, job.info ? &job.info : nullptr, nullptr);
    std::free(job.rows);
    return out;
}

std::optional<DecodedImage> decode_logo_png(std::span<const std::uint8_t> png) {
    return decode_png_within(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
}

}  // namespace app::brand
