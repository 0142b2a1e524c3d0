#pragma once
// Appending to a file that several processes and threads write at once (logs).
#include <cstddef>
#include <filesystem>
#include <string_view>

#include <sys/types.h>

#include "base/error.hpp"

namespace base {

// The write call an append goes through (::write); tests put a short or failing one in its place.
using WriteCall = ssize_t (*)(int fd, const void* data, std::size_t size);

// Appends `text` to the file at `path` whole or not at all: the appenders of this function take
// turns on the file (an advisory lock), each writes its text with one write call as long as the
// system takes it whole, and a write cut short (a full disk) is undone by cutting the file back to
// the length it had, so no half line is left for the next text to be glued to. A missing file is
// created with `mode`; an existing one is narrowed to it. Fails with the OS error text when the
// file cannot be opened or the text could not be written whole.
Status append_in_one_write(const std::filesystem::path& path, std::string_view text, mode_t mode,
                           WriteCall write_call = nullptr);

}  // namespace base
