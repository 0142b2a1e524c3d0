/*
 * Loads a saved thumbnail through a chain of checks: the ID, the file size, a PNG decode bounded
 * by the largest thumbnail, and the decoded size. The first step that fails ends the read with no
 * picture and no reason given.
 */
#include <cerrno>

#include "app/brand/brand.hpp"
#include "app/records/thumbs.hpp"
#include "base/small_file.hpp"
#include "core/helpers.hpp"
#include "proto/relay/device_key.hpp"

namespace app::thumbs {

std::optional<Thumbnail> read_thumbnail(std::string_view device_id, const std::filesystem::path& config_folder) {
    const auto path = thumbnail_path(device_id, config_folder);
    if (!path) return std::nullopt;
    auto bytes = base::read_small_file(*path, kThumbnailFileLimit);
    if (!bytes || !*bytes) return std::nullopt;
    auto image = app::brand::decode_png_within(
        std::span(reinterpret_cast<const std::uint8_t*>((*bytes)->data()), (*bytes)->size()),
        static_cast<std::uint32_t>(kThumbnailMaxWidth), static_cast<std::uint32_t>(kThumbnailMaxHeight));
    // Widening the width first makes the product 64-bit. The match gives the exact width * 4 rows
    // that Thumbnail promises and encode_thumbnail_png demands.
    if (!image || image->width == 0 || image->height == 0 ||
        image->rgba.size() != std::uint64_t{image->width} * image->height * 4) {
        return std::nullopt;
    }
    return Thumbnail{std::move(image->rgba), image->width, image->height};
}

std::optional<Thumbnail> read_thumbnail(std::string_view device_id) {
    if (!proto::relay::check_id(device_id)) return std::nullopt;
    return read_thumbnail(device_id, core::config_dir());
}

}  // namespace app::thumbs
