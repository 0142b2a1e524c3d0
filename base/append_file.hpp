#pragma once
// Appending to a file that several processes and threads write at once (logs).
#include <filesystem>
#include <string_view>

#include <sys/types.h>

#include "base/error.hpp"

namespace base {

// Appends `text` to the file at `path` with one write call, so what concurrent writers append
// never interleaves. A missing file is created with `mode`; an existing one is narrowed to it.
// Fails with the OS error text when the file cannot be opened or the write is short.
Status append_in_one_write(const std::filesystem::path& path, std::string_view text, mode_t mode);

}  // namespace base
