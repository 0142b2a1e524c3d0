/*
 * Shrinks RGBA frames to small pictures and stores them as PNG files named after a device ID.
 * update_thumbnail works on state the caller owns, the current picture and the time of the last
 * attempt, and limits how often a frame is scaled. save_thumbnail encodes such a picture in memory
 * through libpng and then writes it in one atomic step. Paths come from thumbnail_path, which
 * checks the ID before it becomes part of a file name.
 */
#include "app/records/thumbs.hpp"

#include <algorithm>
#include <csetjmp>
#include <system_error>

#include <png.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "core/helpers.hpp"
#include "proto/relay/device_key.hpp"

namespace app::thumbs {
namespace {

// The write callback for libpng: its io pointer is the string given to png_set_write_fn, so the
// PNG grows in memory piece by piece.
void append_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), length);
}

// A string needs no flushing, but a null callback would make libpng use its default one, which
// treats the io pointer as a FILE.
void no_flush(png_structp) {}

// libpng reports errors by longjmp: this frame holds nothing with a destructor.
bool encode_rows(png_structp png, png_infop info, std::string* out, png_uint_32 width, png_uint_32 height,
                 png_bytepp rows) {
    // The first pass returns 0 and goes on; a libpng error in a call below jumps back here with a
    // nonzero value. The png and info structures stay the caller's to destroy in both cases.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, out, append_bytes, no_flush);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

std::optional<std::filesystem::path> thumbnail_path(std::string_view device_id,
                                                    const std::filesystem::path& config_folder) {
    if (!proto::relay::check_id(device_id)) return std::nullopt;
    return config_folder / "thumbs" / fmt::format("{}.png", device_id);
}

std::optional<std::filesystem::path> thumbnail_path(std::string_view device_id) {
    // Checked here as well, so that a refused ID returns before core::config_dir() is called.
    if (!proto::relay::check_id(device_id)) return std::nullopt;
    return thumbnail_path(device_id, core::config_dir());
}

std::optional<Thumbnail> scale_thumbnail(std::span<const std::uint8_t> rgba, std::uint64_t w, std::uint64_t h) {
    if (w == 0 || h == 0) return std::nullopt;
    // w * h * 4 in 64 bits; a product past the range cannot fit in any buffer either.
    std::uint64_t need = 0;
    if (__builtin_mul_overflow(w, h, &need) || __builtin_mul_overflow(need, std::uint64_t{4}, &need)) {
        return std::nullopt;
    }
    // A longer buffer is accepted and its extra bytes are ignored; rows are taken as exactly w * 4
    // bytes apart.
    if (rgba.size() < need) return std::nullopt;

    // Small pictures are never enlarged. 1920x1080 gives 320 and 1080 * 320 / 1920 = 180; 5000x10
    // would give a height of 0, which the maximum below raises to 1.
    const std::uint64_t tw = std::min(w, kThumbnailMaxWidth);
    // h * tw <= h * w, which fit in 64 bits above.
    const std::uint64_t th = std::max<std::uint64_t>(h * tw / w, 1);
    Thumbnail t;
    t.width = tw;
    t.height = th;
    t.pixels.resize(static_cast<std::size_t>(tw * th * 4));
    // Source offsets, one division per column and row; 128 bits as y * h may pass 64 bits.
    using Wide = unsigned __int128;
    std::vector<std::uint64_t> column(static_cast<std::size_t>(tw));
    // Byte offsets within a source row, shared by all rows. From 1920 to 320 wide, x = 1 reads
    // source column 6, offset 24. As x < tw, the column stays below w.
    for (std::uint64_t x = 0; x < tw; ++x) column[x] = static_cast<std::uint64_t>(Wide(x) * w / tw) * 4;
    std::uint8_t* out = t.pixels.data();
    for (std::uint64_t y = 0; y < th; ++y) {
        // The same mapping for rows: y < th keeps sy below h, so the size check above covers each
        // read.
        const std::uint64_t sy = static_cast<std::uint64_t>(Wide(y) * h / th);
        const std::uint8_t* row = rgba.data() + sy * w * 4;
        for (const std::uint64_t offset : column) {
            const std::uint8_t* px = row + offset;
            out[0] = px[0];
            out[1] = px[1];
            out[2] = px[2];
            out[3] = 255;
            out += 4;
        }
    }
    return t;
}

std::optional<Thumbnail> scale_thumbnail(const core::record::RgbaFrame& frame) {
    return scale_thumbnail(frame.pixels, frame.width, frame.height);
}

bool thumbnail_due(const std::optional<std::chrono::steady_clock::time_point>& thumbnail_at,
                   std::chrono::steady_clock::time_point now) {
    return !thumbnail_at || now - *thumbnail_at > kThumbnailInterval;
}

bool update_thumbnail(std::optional<Thumbnail>& thumbnail,
                      std::optional<std::chrono::steady_clock::time_point>& thumbnail_at,
                      const core::record::RgbaFrame& frame, const base::Clock& clock) {
    const auto now = clock.steady_now();
    if (!thumbnail_due(thumbnail_at, now)) return false;
    if (auto t = scale_thumbnail(frame)) thumbnail = std::move(*t);
    // Set even when scaling gave nothing, so a run of unusable frames is not tried again at each
    // call.
    thumbnail_at = now;
    return true;
}

base::Result<std::string> encode_thumbnail_png(const Thumbnail& t) {
    std::uint64_t need = 0;
    // The PNG format limits each side to 31 bits, which also makes the casts to png_uint_32 below
    // lossless. The exact size match keeps the row pointers inside the buffer.
    if (t.width == 0 || t.height == 0 || t.width > PNG_UINT_31_MAX || t.height > PNG_UINT_31_MAX ||
        __builtin_mul_overflow(t.width, t.height, &need) || __builtin_mul_overflow(need, std::uint64_t{4}, &need) ||
        t.pixels.size() != need) {
        return base::fail("thumbnail of {}x{} with {} bytes is no RGBA picture", t.width, t.height, t.pixels.size());
    }
    // With null handlers libpng keeps its own error routine, which jumps to the setjmp point in
    // encode_rows.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return base::fail("cannot create a PNG writer");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return base::fail("cannot create a PNG writer");
    }
    std::vector<png_bytep> rows(static_cast<std::size_t>(t.height));
    // png_write_image takes non-const rows although encoding only reads them. The row list and
    // output string live in this frame, not in encode_rows, so an error jump does not skip their
    // destructors.
    auto* base_ptr = const_cast<std::uint8_t*>(t.pixels.data());
    for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = base_ptr + y * t.width * 4;
    std::string out;
    const bool ok = encode_rows(png, info, &out, static_cast<png_uint_32>(t.width),
                                static_cast<png_uint_32>(t.height), rows.data());
    // Reached after success and failure alike, as encode_rows turns the jump into a plain return
    // value.
    png_destroy_write_struct(&png, &info);
    if (!ok) return base::fail("PNG encoding failed");
    return out;
}

base::Status save_thumbnail(std::string_view device_id, const Thumbnail& thumbnail,
                            const std::filesystem::path& config_folder) {
    const auto path = thumbnail_path(device_id, config_folder);
    if (!path) return base::fail("no thumbnail file for a device ID that is not nine digits");
    auto png = encode_thumbnail_png(thumbnail);
    if (!png) return std::unexpected(std::move(png.error()));
    // Pictures of remote screens: the folder and the files are the owner's only.
    std::error_code ec;
    // Creates only the configuration folder and its parents; the thumbs folder is left to mkdir,
    // which sets its mode at creation. The result of mkdir is not looked at, as the folder may
    // already exist, and the status returned is that of the file write.
    std::filesystem::create_directories(path->parent_path().parent_path(), ec);
    ::mkdir(path->parent_path().c_str(), 0700);
    return base::write_file_atomic(*path, *png, 0600);
}

base::Status save_thumbnail(std::string_view device_id, const Thumbnail& thumbnail) {
    if (!proto::relay::check_id(device_id)) return base::fail("no thumbnail file for a device ID that is not nine digits");
    return save_thumbnail(device_id, thumbnail, core::config_dir());
}

std::string thumbnail_texture_name(std::string_view device_id) { return fmt::format("thumb-{}", device_id); }

}  // namespace app::thumbs
