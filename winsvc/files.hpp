#pragma once
// File access of the service: whole reads, whole writes that never leave a half file behind, and
// the root-only permissions of the configuration folder.
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "winsvc/error.hpp"

namespace winsvc {

Result<std::string> read_file(const std::filesystem::path& path);
// Writes a temporary file beside `path`, syncs it and renames it over `path`.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode);

// The folder itself and its direct entries become owned by root; folders 0700, files 0600.
// Symbolic links are never followed (neither the folder nor an entry).
Status restrict_to_root(const std::filesystem::path& dir);

// Reads a file whose folder and the file itself must be root-owned and not writable by group or
// others; neither may be a symbolic link.
Result<std::string> read_root_only_file(const std::filesystem::path& path);

}  // namespace winsvc
