#pragma once
// Reading the program's own files at start, and keeping the bytes of one it cannot read.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace base {

// Reads a whole regular file of at most `max_bytes`. Opened without blocking, so a FIFO or a
// device in its place never stalls the caller; those, folders, files past the cap and read errors
// are failures. None when nothing is at the path.
Result<std::optional<std::string>> read_small_file(const std::filesystem::path& path, std::size_t max_bytes);

// Renames `path` to "{file name}.unreadable-{secs}" in the same folder, never over an existing
// name, and narrows it to the owner (it may hold what the user stored). Gives the new path.
Result<std::filesystem::path> move_aside_unreadable(const std::filesystem::path& path, std::int64_t secs);

}  // namespace base
