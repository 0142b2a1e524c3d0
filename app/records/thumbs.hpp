#pragma once
// Session thumbnails: a small nearest-neighbour copy of the last picture a viewer session showed,
// saved as "thumbs/{device id}.png" in the configuration folder when the session ends and read
// back by the home page. Every failure is silent for the user; the results say what happened.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "core/record/decode/i420_view.hpp"
#include "core/record/video_sink.hpp"

namespace app::thumbs {

// RGBA, rows top to bottom, each row exactly width * 4 bytes; width at most 320, height at least 1.
struct Thumbnail {
    std::vector<std::uint8_t> pixels;
    std::uint64_t width = 0;
    std::uint64_t height = 0;

    friend bool operator==(const Thumbnail&, const Thumbnail&) = default;
};

inline constexpr std::uint64_t kThumbnailMaxWidth = 320;
// A thumbnail is never taller than the tallest picture a session decodes.
inline constexpr std::uint64_t kThumbnailMaxHeight = core::record::kMaxPictureSide;
// A saved thumbnail's PNG past this is not read; a screen's copy at 320 wide is far smaller.
inline constexpr std::size_t kThumbnailFileLimit = 4u << 20;
// A new thumbnail is taken when more than this has passed since the last attempt.
inline constexpr std::chrono::seconds kThumbnailInterval{3};

// {config_folder}/thumbs/{id}.png; none unless proto::relay::check_id accepts the ID, as a claimed
// request's ID comes from the service unchecked. Without a folder: core::config_dir().
std::optional<std::filesystem::path> thumbnail_path(std::string_view device_id,
                                                    const std::filesystem::path& config_folder);
std::optional<std::filesystem::path> thumbnail_path(std::string_view device_id);

// Nearest-neighbour copy at most 320 wide (height h * tw / w, at least 1), alpha always 255. None
// when w or h is 0 or the buffer is shorter than w * h * 4 bytes.
std::optional<Thumbnail> scale_thumbnail(std::span<const std::uint8_t> rgba, std::uint64_t width,
                                         std::uint64_t height);
std::optional<Thumbnail> scale_thumbnail(const core::record::RgbaFrame& frame);

// Whether a newly taken frame is due for a thumbnail: never tried, or more than 3 seconds since.
bool thumbnail_due(const std::optional<std::chrono::steady_clock::time_point>& thumbnail_at,
                   std::chrono::steady_clock::time_point now);

// The session pump's step for a newly taken frame: when due, scales it (a frame that gives none
// keeps the old thumbnail) and sets `thumbnail_at` to now either way. Returns whether it was due.
bool update_thumbnail(std::optional<Thumbnail>& thumbnail,
                      std::optional<std::chrono::steady_clock::time_point>& thumbnail_at,
                      const core::record::RgbaFrame& frame, const base::Clock& clock);

// The PNG file of a thumbnail: RGBA, 8 bits a channel, the codec's default compression and
// filtering. Fails for an empty or inconsistent thumbnail.
base::Result<std::string> encode_thumbnail_png(const Thumbnail& thumbnail);

// Writes thumbnail_path(id) whole and atomically, creating the folder. The caller then removes the
// ID from thumb_cache. Fails (and writes nothing) for an ID that check_id refuses.
base::Status save_thumbnail(std::string_view device_id, const Thumbnail& thumbnail,
                            const std::filesystem::path& config_folder);
base::Status save_thumbnail(std::string_view device_id, const Thumbnail& thumbnail);

// The saved picture of an ID, decoded: none when the ID is refused or the file is missing,
// truncated, undecodable, 0x0, not a regular file, past kThumbnailFileLimit, or a picture larger
// than a thumbnail (kThumbnailMaxWidth x kThumbnailMaxHeight).
std::optional<Thumbnail> read_thumbnail(std::string_view device_id, const std::filesystem::path& config_folder);
std::optional<Thumbnail> read_thumbnail(std::string_view device_id);

// "thumb-{id}", the name of the home page's texture.
std::string thumbnail_texture_name(std::string_view device_id);

}  // namespace app::thumbs
