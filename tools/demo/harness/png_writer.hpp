#pragma once
// Decoded frames as PNG files (snapshots of what the viewer sees).
#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/error.hpp"
#include "core/record/video_sink.hpp"

namespace tools::demo {

// The frame as PNG bytes (8-bit RGBA).
base::Result<std::vector<std::uint8_t>> encode_png(const core::record::RgbaFrame& frame);

// Writes the frame to `path` whole (never a half-written file).
base::Status write_png(const std::filesystem::path& path, const core::record::RgbaFrame& frame);

// Reads an 8-bit RGB or RGBA PNG back into an RGBA frame (for checks).
base::Result<core::record::RgbaFrame> read_png(const std::filesystem::path& path);

}  // namespace tools::demo
