/*
 * Converts RGBA frames to PNG and back. encode_png() drives libpng's row-based writer into a byte
 * vector, write_png() passes those bytes to the atomic file writer, and read_png() uses libpng's
 * simplified read API. Errors reported by libpng come back as failed results.
 */
#include "tools/demo/harness/png_writer.hpp"

#include <csetjmp>
#include <cstdio>
#include <memory>

#include <png.h>

#include "base/atomic_file.hpp"

namespace tools::demo {

namespace {

// libpng calls this for each piece of output. The io pointer is the vector given to
// png_set_write_fn, which must therefore outlive the write.
void append_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// Given explicitly because libpng's default flush treats the io pointer as a FILE*.
void no_flush(png_structp) {}

}  // namespace

base::Result<std::vector<std::uint8_t>> encode_png(const core::record::RgbaFrame& frame) {
    const std::size_t row_bytes = static_cast<std::size_t>(frame.width) * 4;
    // The row pointers below rely on this exact size: a 2x3 frame needs 8 bytes a row and 24 in
    // all.
    if (frame.width == 0 || frame.height == 0 || frame.pixels.size() != row_bytes * frame.height) {
        return base::fail("frame of {}x{} with {} bytes is no RGBA picture", frame.width, frame.height, frame.pixels.size());
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return base::fail("cannot create a PNG writer");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return base::fail("cannot create a PNG writer");
    }
    std::vector<std::uint8_t> out;
    std::vector<png_const_bytep> rows(frame.height);
    // The rows point into the frame's own pixels without a copy, so the frame must stay unchanged
    // until the write ends.
    for (std::uint32_t y = 0; y < frame.height; ++y) rows[y] = frame.pixels.data() + row_bytes * y;
    // libpng reports errors by longjmp; nothing with a destructor is created after this point.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return base::fail("PNG encoding failed");
    }
    png_set_write_fn(png, &out, append_bytes, no_flush);
    png_set_IHDR(png, info, frame.width, frame.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // On zlib's scale of 0 to 9 this favours speed over size.
    png_set_compression_level(png, 3);
    png_write_info(png, info);
    // The cast only satisfies libpng's signature; writing reads the rows and does not change them.
    png_write_image(png, const_cast<png_bytepp>(rows.data()));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

base::Status write_png(const std::filesystem::path& path, const core::record::RgbaFrame& frame) {
    auto bytes = encode_png(frame);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const std::string content(bytes->begin(), bytes->end());
    return base::write_file_atomic(path, content);
}

base::Result<core::record::RgbaFrame> read_png(const std::filesystem::path& path) {
    png_image image{};
    // libpng requires the version to be set and the rest zeroed before the read begins.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        return base::fail("cannot read PNG {}: {}", path.string(), image.message);
    }
    // Set before the resize, because PNG_IMAGE_SIZE depends on the format. libpng converts to it,
    // so an RGB file gets an alpha of 255.
    image.format = PNG_FORMAT_RGBA;
    core::record::RgbaFrame frame;
    frame.width = image.width;
    frame.height = image.height;
    frame.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, frame.pixels.data(), 0, nullptr)) {
        const std::string message = image.message;
        png_image_free(&image);
        return base::fail("cannot read PNG {}: {}", path.string(), message);
    }
    return frame;
}

}  // namespace tools::demo
