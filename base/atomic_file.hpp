#pragma once
// Whole-file writes that never leave a half-written file behind.
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include <sys/types.h>

#include "base/error.hpp"

namespace base {

// Writes `content` to a temporary file in the same folder, syncs it and renames it over `path`.
// On any failure the old file (if any) is left untouched and the temporary file is removed.
// `mode`, when given, is applied to the new file before it becomes visible (e.g. 0600 for secrets).
Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                         std::optional<mode_t> mode = std::nullopt);

// Reads a whole file; fails with the OS error text.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace base
